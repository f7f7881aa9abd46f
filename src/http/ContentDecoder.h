#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace quillmeter {

// Undoes the gzip or deflate content coding of a body (RFC 9110 section 8.4.1), piece by piece
// as it arrives. Which of the two formats (RFC 1952 gzip, RFC 1950 zlib) the bytes are in is
// told by their first bytes, whatever the header named; several gzip members in a row decode
// as one body. Raw deflate without the zlib wrapper is not accepted.
//
// Memory is bounded whatever the compressed bytes hold: the decoder keeps only zlib's state
// and one output block, and hands the decoded bytes on in blocks of at most `blockSize`, so a
// body that expands enormously is never held. One decoder per body, used from one thread at a
// time; never throws.
class ContentDecoder {
  public:
    static constexpr std::size_t blockSize = 16384;

    // Receives the next decoded block, valid only during the call; false stops the decoding
    // of the current piece (the rest of it is dropped), for a reader that has what it needs.
    using Sink = std::function<bool(std::string_view decoded)>;

    // Whether a Content-Encoding value names exactly one coding this undoes: "gzip",
    // "x-gzip" or "deflate", in any case, with optional blanks around it.
    static bool decodes(std::string_view coding);

    ContentDecoder();
    ~ContentDecoder();
    ContentDecoder(ContentDecoder&&) noexcept;
    ContentDecoder& operator=(ContentDecoder&&) noexcept;

    // Decodes the next compressed bytes, cut anywhere. False once the bytes are not a valid
    // coding (or zlib could not start): final, nothing more is decoded.
    bool feed(std::string_view piece, const Sink& sink);

    bool failed() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quillmeter
