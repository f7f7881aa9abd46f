#include "update/Update.h"

#include <algorithm>

#include "http/WebClient.h"
#include "platform/JSON.h"

namespace quillmeter {

std::optional<Update> Update::offer(std::string_view manifest, std::int64_t currentBuild,
                                    std::string_view host) {
    const auto json = JSON::parse(manifest);
    if (!json || !json->is_object()) return std::nullopt;
    const auto* build = JSON::member(*json, "build");
    const std::string* url = JSON::string(*json, "url");
    const std::string* sha256 = JSON::string(*json, "sha256");
    if (build == nullptr || url == nullptr || sha256 == nullptr) return std::nullopt;
    Update update;
    const auto number = JSON::int64(*build);
    if (!number) return std::nullopt;
    update.build = *number;
    update.url = *url;
    update.sha256 = *sha256;
    if (update.build <= currentBuild) return std::nullopt;
    if (WebClient::httpsHost(update.url) != host) return std::nullopt;
    if (update.sha256.size() != 64 ||
        !std::all_of(update.sha256.begin(), update.sha256.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        })) {
        return std::nullopt;
    }
    return update;
}

bool Update::isTransient(const Error& error) {
    return WebClient::isNetworkFailure(error);
}

}  // namespace quillmeter
