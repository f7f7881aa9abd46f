#include "server/ServerRequest.h"

#include <cctype>

namespace quillmeter {

std::optional<std::string> ServerRequest::header(std::string_view name) const {
    auto same = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(a[i])) !=
                std::tolower(static_cast<unsigned char>(b[i]))) {
                return false;
            }
        }
        return true;
    };
    for (const auto& [n, v] : headers) {
        if (same(n, name)) return v;
    }
    return std::nullopt;
}

}  // namespace quillmeter
