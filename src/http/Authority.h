#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmeter {

// A destination a local client names for a tunnel: the host and port of a CONNECT target
// (RFC 9112 section 3.2.3) or of an absolute-form target. Only plain hosts are accepted, so
// that nothing a client writes can cut the name short or reach somewhere it does not spell
// out: a host name of letters, digits, hyphens and dots (RFC 1123 section 2.1), an IPv4
// address, or an IPv6 address (in brackets when written in an authority). Pure functions.
struct Authority {
    std::string host;  // without IPv6 brackets
    std::uint16_t port = 0;

    friend bool operator==(const Authority&, const Authority&) = default;

    // `host ":" port` with a decimal port of 1 to 65535 (an optional "+" allowed) and a host
    // that `isHost` accepts, IPv6 in brackets; none for anything else.
    static std::optional<Authority> parse(std::string_view text);

    // A host name, an IPv4 address or an IPv6 address (without brackets). Refuses the empty
    // host, control characters, white space, user information, zone identifiers and
    // anything else outside those forms.
    static bool isHost(std::string_view host);

    // True when `host` (accepted by `isHost`) names this machine's loopback or the
    // unspecified address, which connects to it as well: "localhost" and its subdomains in
    // any letter case, 127.0.0.0/8 and 0.0.0.0 in any spelling the resolver accepts
    // ("127.1", "2130706433", "0x7f.1"), ::1, :: and IPv4-mapped forms of those.
    static bool isLoopback(std::string_view host);
};

}  // namespace quillmeter
