#include "publish/DeviceFlow.h"

#include <algorithm>

#include "platform/JSON.h"

namespace quillmeter {

DeviceFlow::Poll DeviceFlow::poll(std::string_view body, std::int64_t interval) {
    const auto document = JSON::parse(body);
    if (!document || !document->is_object()) return Failed{"unexpected response"};
    if (const auto* token = JSON::string(*document, "access_token")) return Token{*token};
    const auto* error = JSON::string(*document, "error");
    if (error == nullptr) return Failed{"unexpected response"};
    const std::string& code = *error;
    if (code == "authorization_pending") return Wait{interval};
    if (code == "slow_down") {
        if (const auto* next = JSON::member(*document, "interval")) {
            if (auto seconds = JSON::int64(*next)) return Wait{bounded(*seconds)};
        }
        return Wait{bounded(bounded(interval) + 5)};
    }
    return Failed{code};
}

std::int64_t DeviceFlow::bounded(std::int64_t seconds) {
    return std::clamp<std::int64_t>(seconds, 1, 3600);
}

}  // namespace quillmeter
