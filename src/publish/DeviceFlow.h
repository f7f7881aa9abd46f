#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace quillmeter {

// The GitHub OAuth device authorisation grant (RFC 8628) as far as it is pure logic: what one
// answer of the token poll means.
class DeviceFlow {
  public:
    static constexpr std::string_view grantType = "urn:ietf:params:oauth:grant-type:device_code";
    // The interval when the device-code answer names none.
    static constexpr std::int64_t defaultInterval = 5;

    // The outcome of one token poll.
    struct Token {
        std::string value;  // the access token
    };
    struct Wait {
        std::int64_t seconds;  // poll again after this long
    };
    struct Failed {
        std::string text;  // why the sign-in has ended
    };
    using Poll = std::variant<Token, Wait, Failed>;

    // Reads one token-poll answer, given the interval in force. An access token wins over an
    // error; "authorization_pending" keeps the interval, "slow_down" takes the answer's
    // interval or adds five seconds; any other error ends the sign-in with its text, and an
    // answer that is not a JSON object, or has neither member, with "unexpected response".
    static Poll poll(std::string_view body, std::int64_t interval);

    // An interval as the sign-in sleeps it: at least one second, so that a strange answer
    // cannot make the poll spin, and at most an hour.
    static std::int64_t bounded(std::int64_t seconds);
};

}  // namespace quillmeter
