#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmeter {

// Follows one HTTP/1.1 message body sent with the chunked transfer coding (RFC 9112 section
// 7.1), piece by piece as it arrives. For every piece it says which leading bytes belong to
// the body (to be forwarded unchanged), which payload those bytes carry once the chunk framing
// is removed (to be read for usage), and which bytes follow the body's end (the next message).
//
// Strict where a wrong guess would desynchronise the stream: chunk sizes are 1 to 15
// hexadecimal digits, lines end only at "\r\n" and hold at most 8,192 bytes. Lenient where
// nothing depends on it: chunk extensions, the text after a chunk's data and trailer fields
// are skipped unread. Never throws; malformed input sets `failed`.
//
// A plain value: copy it freely. Between calls it holds at most one partial line.
class ChunkedBody {
  public:
    // The longest line held, "\r\n" included; a line that grows beyond it fails the body.
    static constexpr std::size_t kLongestLine = 8192;
    // The most hexadecimal digits a chunk-size field may have.
    static constexpr std::size_t kLongestSize = 15;

    // What the next bytes are.
    struct Phase {
        enum Kind {
            data,     // inside a chunk's data; `remaining` (at least 1) bytes still to come
            size,     // reading a chunk-size line
            dataEnd,  // reading the line that ends a chunk's data
            trailer,  // after the zero-size chunk: trailer lines until an empty one
        };
        Kind kind = size;
        std::int64_t remaining = 0;  // only meaningful in `data`

        friend bool operator==(const Phase&, const Phase&) = default;
    };

    // The split of one input piece: `raw` are the leading bytes that belong to the body,
    // `rest` the bytes after the body's end (empty unless the body ended or failed in this
    // piece). `raw` followed by `rest` is always exactly the input; both view into it.
    struct Consumed {
        std::string_view raw;
        std::string_view rest;
    };

    // `Consumed` with the payload copied out, for callers that want it as one string.
    struct Decoded {
        std::string_view raw;
        std::string decoded;
        std::string_view rest;
    };

    ChunkedBody() = default;

    // Consumes the next piece of the body. Every run of chunk data found in `input` is handed
    // to `onData(std::string_view)` in order, as a view into `input` (no copy); size lines,
    // extensions, data line ends, trailers and the final empty line are not. Once `done` or
    // `failed` is set, nothing more is consumed and the whole input comes back as `rest`.
    template <typename OnData>
    Consumed consume(std::string_view input, OnData&& onData);

    // The same, collecting the payload into one string.
    Decoded consume(std::string_view input);

    // The body has ended: the empty line after the last chunk has been read. Final.
    bool done() const { return done_; }
    // The body is malformed; nothing more is decoded. Final.
    bool failed() const { return failed_; }
    const Phase& phase() const { return phase_; }

    friend bool operator==(const ChunkedBody&, const ChunkedBody&) = default;

  private:
    // Consumes bytes of a line phase from the front of `input` (not empty), handling the line
    // when its "\r\n" arrives; returns how many bytes it took. It stops at the end of a line,
    // at the end of the input, or at the byte that makes the line too long.
    std::size_t line(std::string_view input);
    void handle(std::string_view text);

    Phase phase_;
    std::string line_;  // the current line's bytes received in earlier pieces
    bool done_ = false;
    bool failed_ = false;
};

template <typename OnData>
ChunkedBody::Consumed ChunkedBody::consume(std::string_view input, OnData&& onData) {
    std::size_t i = 0;
    while (i < input.size() && !done_ && !failed_) {
        if (phase_.kind == Phase::data) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(
                static_cast<std::uint64_t>(phase_.remaining), input.size() - i));
            onData(input.substr(i, n));
            i += n;
            phase_.remaining -= static_cast<std::int64_t>(n);
            if (phase_.remaining == 0) phase_ = Phase{Phase::dataEnd, 0};
        } else {
            i += line(input.substr(i));
        }
    }
    return Consumed{input.substr(0, i), input.substr(i)};
}

}  // namespace quillmeter
