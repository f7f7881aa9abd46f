#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/Framing.h"

namespace quillmeter {

// One parsed HTTP/1.1 request or response head, as the exchange inspector reads it. Pure and
// never throws; outside bytes that make no sense give none or false.
struct Head {
    // The head exactly as received, from its first byte through the "\r\n\r\n" that ends it.
    std::string raw;
    // `raw` decoded as UTF-8 (invalid sequences replaced by U+FFFD) and split at "\r\n",
    // without the two empty pieces of the final "\r\n\r\n": the start line, then the header
    // lines. Always valid UTF-8, so header values may go straight into a Record.
    std::vector<std::string> lines;

    // The head at the front of `bytes` and the bytes after it (a view into `bytes`), or none
    // while `bytes` holds no "\r\n\r\n" yet.
    static std::optional<std::pair<Head, std::string_view>> split(std::string_view bytes);

    // The value of the first header line whose name, ASCII lower-cased, is exactly `name`
    // (given in lower case), with spaces and tabs around it removed. Blanks between a name
    // and its colon are not removed, so "Content-Length : 5" is not "content-length".
    std::optional<std::string> value(std::string_view name) const;

    // Every header name is a non-empty token (RFC 9110 section 5.6.2) and at most one of
    // Content-Length and Transfer-Encoding appears, once.
    bool isCanonical() const;

    // How the body after this head is delimited (RFC 9112 section 6.3), or none when its
    // length cannot be trusted: a head that is not canonical, a transfer coding other than
    // exactly "chunked" (any case), or a Content-Length that is not 1 to 15 ASCII digits.
    // Without either header a response runs until close and a request has no body. HEAD
    // requests, 1xx, 204 and 304 are the caller's business.
    std::optional<Framing> framing(bool isResponse) const;

    // `raw` with every line that begins, in any ASCII case, with "accept-encoding:" replaced
    // by "Accept-Encoding: identity". Nothing is added when there is no such line.
    std::string askingForIdentity() const;
};

}  // namespace quillmeter
