#pragma once

#include <string_view>

namespace quillmeter {

// The standard reason phrases of HTTP status codes (RFC 9110 section 15), for status lines the
// relay writes itself.
class HTTPStatus {
  public:
    // The phrase for `code`; for a code without one, the phrase of its class ("Success",
    // "Client Error", ...), and "Unknown" outside 100-599.
    static std::string_view reason(int code);
};

}  // namespace quillmeter
