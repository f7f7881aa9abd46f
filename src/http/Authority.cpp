#include "http/Authority.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <charconv>

#include "http/HTTPText.h"

namespace quillmeter {
namespace {

// A decimal port: digits only (an optional "+" as integer text may carry), 1 to 65535.
std::optional<std::uint16_t> parsePort(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

bool isAlphanumeric(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// RFC 1123 section 2.1: labels of letters, digits and hyphens, 1 to 63 characters, neither
// beginning nor ending with a hyphen; at most 253 characters, one trailing dot allowed.
// Dotted IPv4 addresses are names of this form too.
bool isHostName(std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('.', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view label = name.substr(start, end - start);
        if (label.empty() || label.size() > 63) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            if (!isAlphanumeric(c) && c != '-') return false;
        }
        start = end + 1;
    }
    return true;
}

std::optional<in6_addr> ipv6(std::string_view text) {
    // inet_pton reads a C string; the allowed characters keep a NUL out of it.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
            return std::nullopt;
        }
    }
    std::string copy(text);
    in6_addr address{};
    if (::inet_pton(AF_INET6, copy.c_str(), &address) != 1) return std::nullopt;
    return address;
}

bool isLoopbackIPv4(std::uint32_t hostOrder) {
    return (hostOrder >> 24) == 127 || hostOrder == 0;
}

}  // namespace

std::optional<Authority> Authority::parse(std::string_view text) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = parsePort(text.substr(colon + 1));
    if (!port) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    if (host.starts_with('[')) {
        if (!host.ends_with(']') || host.size() < 2) return std::nullopt;
        host = host.substr(1, host.size() - 2);
        if (!ipv6(host)) return std::nullopt;
    } else if (!isHostName(host)) {
        return std::nullopt;
    }
    return Authority{std::string(host), *port};
}

bool Authority::isHost(std::string_view host) {
    return isHostName(host) || ipv6(host).has_value();
}

bool Authority::isLoopback(std::string_view host) {
    if (auto address = ipv6(host)) {
        if (IN6_IS_ADDR_LOOPBACK(&*address) || IN6_IS_ADDR_UNSPECIFIED(&*address)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&*address)) {
            const std::uint8_t* bytes = address->s6_addr;
            std::uint32_t v4 = (std::uint32_t{bytes[12]} << 24) | (std::uint32_t{bytes[13]} << 16) |
                               (std::uint32_t{bytes[14]} << 8) | std::uint32_t{bytes[15]};
            return isLoopbackIPv4(v4);
        }
        return false;
    }
    if (!isHostName(host)) return false;
    std::string name = HTTPText::lower(host);
    if (name.ends_with('.')) name.pop_back();
    if (name == "localhost" || name.ends_with(".localhost")) return true;
    // The resolver reads numbers the way inet_aton does (decimal, octal, hexadecimal, and
    // fewer than four parts), so the same reading decides here.
    in_addr v4{};
    if (::inet_aton(name.c_str(), &v4) != 0) return isLoopbackIPv4(ntohl(v4.s_addr));
    return false;
}

}  // namespace quillmeter
