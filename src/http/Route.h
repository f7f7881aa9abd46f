#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace quillmeter {

// Where a relayed request goes and whether its response carries usage to count. The one route
// table of the system: the relay uses it for requests it forwards, the exchange inspector for
// traffic that reaches the Claude API host through the proxy.
//
//   path part (target before "?")      method   host            upstream path            counted
//   "/chatgpt/..." ending "/responses" POST     ChatGPT backend "/backend-api" + rest    yes
//   "/chatgpt/...", otherwise          any      ChatGPT backend "/backend-api" + rest    no
//   exactly "/chatgpt"                 any      refused
//   exactly "/v1/messages"             POST     Claude API      target                   yes
//   anything else                      any      Claude API      target                   no
struct Route {
    std::string host;      // one of `hosts()`
    std::string path;      // path and query to request on `host`; always begins with "/"
    bool records = false;  // whether the response is counted

    friend bool operator==(const Route&, const Route&) = default;

    // The route of an origin-form target, or none when the target is refused: not beginning
    // with "/", beginning with "//", a "." or ".." segment, an encoded dot ("%2e" in any case)
    // in the path, or the bare "/chatgpt". The method is compared case-sensitively. Pure.
    static std::optional<Route> resolve(std::string_view method, std::string_view target);

    // The only hosts Quillmeter ever forwards to, in this order: the Claude API host and the
    // ChatGPT backend host (build settings). The forwarder trusts a server only for these.
    static const std::array<std::string, 2>& hosts();
};

}  // namespace quillmeter
