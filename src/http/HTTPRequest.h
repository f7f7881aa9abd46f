#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmeter {

// One HTTP/1.1 request as the relay receives it from a local client, and the pure functions
// that recognise it in the bytes received so far. Nothing here keeps state or does I/O; every
// call rescans its buffer from the start. Bytes that become text (the head) are decoded as
// UTF-8 with invalid sequences replaced by U+FFFD; nothing fails or throws.
struct HTTPRequest {
    using Header = std::pair<std::string, std::string>;

    std::string method;           // first word of the request line, as sent
    std::string target;           // second word; always begins with "/"
    std::vector<Header> headers;  // every header line with a colon, in order, repeats kept;
                                  // names as sent, values trimmed of white space
    std::string body;             // exactly the declared content-length bytes

    friend bool operator==(const HTTPRequest&, const HTTPRequest&) = default;

    struct Parse;
    struct Proxied;

    // One complete origin-form request at the start of `buffer`, or incomplete (more bytes
    // may complete it), or invalid (no further bytes can make it acceptable: a request line
    // that is not three words with a target beginning with "/", any transfer-encoding, or a
    // content-length that is not a non-negative decimal integer). Bytes after the declared
    // body are not part of the request.
    static Parse parse(std::string_view buffer);

    // The request at the start of `buffer` when it is in absolute form ("http://host[:port]
    // /path" as an HTTP proxy client sends it), with the named host and port and the buffer
    // rewritten to origin form; none when the request line is incomplete, is not three words,
    // does not use "http://", or names no usable host or port (1 to 65535; 80 when absent).
    static std::optional<Proxied> proxied(std::string_view buffer);
};

struct HTTPRequest::Parse {
    enum class Kind { complete, incomplete, invalid };

    Kind kind = Kind::incomplete;
    HTTPRequest request;  // the request when kind is complete, otherwise empty
    // Once the head is complete and valid: where it ends (the position of its "\r\n\r\n")
    // and the body length it declares, so that a caller waiting for the body need not parse
    // again before all of it is there.
    std::size_t headEnd = 0;
    std::uint64_t bodyLength = 0;

    bool complete() const { return kind == Kind::complete; }
    bool incomplete() const { return kind == Kind::incomplete; }
    bool invalid() const { return kind == Kind::invalid; }
};

struct HTTPRequest::Proxied {
    std::string host;        // as named, letter case kept, without IPv6 brackets
    std::int32_t port = 80;  // 1 to 65535
    std::string originForm;  // the whole buffer, its request line rewritten to origin form

    friend bool operator==(const Proxied&, const Proxied&) = default;

    // `originForm` ready to pass through unchanged to host:port: the connection,
    // proxy-connection and keep-alive header lines (any letter case) dropped, the header
    // block ended by "Connection: close", and the body bytes received so far kept. None while
    // the header block is incomplete.
    std::optional<std::string> forwarded() const;
};

}  // namespace quillmeter
