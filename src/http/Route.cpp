#include "http/Route.h"

#include <algorithm>

#include "quillmeter/BuildSettings.h"

namespace quillmeter {

namespace {

// The target before its first "?". When nothing precedes the "?", the first non-empty piece
// after it stands in (never the case for a target that begins with "/").
std::string_view pathPart(std::string_view target) {
    std::size_t start = 0;
    while (start < target.size()) {
        std::size_t end = target.find('?', start);
        if (end == std::string_view::npos) end = target.size();
        if (end > start) return target.substr(start, end - start);
        start = end + 1;
    }
    return {};
}

bool hasDotSegment(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view piece = path.substr(start, end - start);
        if (piece == "." || piece == "..") return true;
        start = end + 1;
    }
    return false;
}

bool hasEncodedDot(std::string_view path) {
    for (std::size_t i = 0; i + 2 < path.size(); ++i) {
        if (path[i] == '%' && path[i + 1] == '2' && (path[i + 2] == 'e' || path[i + 2] == 'E')) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<Route> Route::resolve(std::string_view method, std::string_view target) {
    std::string_view path = pathPart(target);
    if (!target.starts_with("/") || target.starts_with("//")) return std::nullopt;
    // Dot segments and their encoded forms could walk the upstream path out of the prefix the
    // route puts in front of it (RFC 3986 section 5.2.4), so they are refused outright.
    if (hasDotSegment(path) || hasEncodedDot(path)) return std::nullopt;

    if (path.starts_with("/chatgpt/")) {
        std::string upstream = "/backend-api";
        upstream += target.substr(8);
        return Route{hosts()[1], std::move(upstream),
                     method == "POST" && path.ends_with("/responses")};
    }
    if (path == "/chatgpt") return std::nullopt;
    return Route{hosts()[0], std::string(target), method == "POST" && path == "/v1/messages"};
}

const std::array<std::string, 2>& Route::hosts() {
    static const std::array<std::string, 2> list{build::kClaudeHost, build::kChatGPTHost};
    return list;
}

}  // namespace quillmeter
