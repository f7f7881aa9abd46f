#include "server/ClientAddress.h"

#include <algorithm>

namespace quillmeter {
namespace {

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// An address as a proxy may write it: letters, digits, ".", ":", "[", "]" only, so that
// whatever reaches the log is one plain token.
bool plausible(std::string_view s) {
    return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '.' || c == ':' || c == '[' || c == ']';
    });
}

}  // namespace

std::string ClientAddress::resolve(std::string_view peer, std::string_view forwardedFor,
                                   const std::vector<std::string>& trustedProxies) {
    auto trusted = [&](std::string_view a) {
        return std::find(trustedProxies.begin(), trustedProxies.end(), a) != trustedProxies.end();
    };
    if (!trusted(peer)) return std::string(peer);
    std::string_view rest = forwardedFor;
    std::string_view last(peer);
    while (!rest.empty()) {
        const auto comma = rest.rfind(',');
        std::string_view entry =
            trimmed(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
        if (!plausible(entry)) break;  // garbage: stop at the last address believed
        if (!trusted(entry)) return std::string(entry);
        last = entry;
    }
    return std::string(last);
}

}  // namespace quillmeter
