#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "http/ChunkedBody.h"

namespace quillmeter {

// Where one direction of an HTTP/1.1 connection stands: how its next bytes are delimited.
// A tagged variant whose tag is `kind()`; each payload is reached only in its own case.
class Framing {
  public:
    enum class Kind {
        head,        // a head is expected; `buffered()` holds an incomplete head received so far
        length,      // a body of known length; `remaining()` bytes are still to come
        chunked,     // a chunked body; `body()` is the decoder's state
        untilClose,  // the body runs until the connection ends
        untrusted,   // the framing cannot be trusted: the inspector gives up
    };

    static Framing head(std::string buffered = {}) {
        return Framing(Payload(std::in_place_index<0>, std::move(buffered)));
    }
    static Framing length(std::int64_t remaining) {
        return Framing(Payload(std::in_place_index<1>, remaining));
    }
    static Framing chunked(ChunkedBody body = {}) {
        return Framing(Payload(std::in_place_index<2>, std::move(body)));
    }
    static Framing untilClose() { return Framing(Payload(std::in_place_index<3>)); }
    static Framing untrusted() { return Framing(Payload(std::in_place_index<4>)); }

    Kind kind() const { return static_cast<Kind>(state_.index()); }

    // Preconditions: the matching kind.
    std::string& buffered() { return std::get<0>(state_); }
    const std::string& buffered() const { return std::get<0>(state_); }
    std::int64_t& remaining() { return std::get<1>(state_); }
    std::int64_t remaining() const { return std::get<1>(state_); }
    ChunkedBody& body() { return std::get<2>(state_); }
    const ChunkedBody& body() const { return std::get<2>(state_); }

    friend bool operator==(const Framing&, const Framing&) = default;

  private:
    // Indices follow Kind; the two payload-free cases share a type and differ by index.
    using Payload =
        std::variant<std::string, std::int64_t, ChunkedBody, std::monostate, std::monostate>;

    explicit Framing(Payload state) : state_(std::move(state)) {}

    Payload state_;
};

}  // namespace quillmeter
