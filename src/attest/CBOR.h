#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillmeter {

// A decoded CBOR data item (RFC 8949), for the subset that attestation objects and assertions
// use: unsigned and negative integers, byte strings, text strings, arrays, and maps with text
// keys. Anything else (tags, simple values and floats, indefinite lengths, non-text map keys,
// nesting deeper than kMaxDepth) makes the whole decode give none.
struct CBOR {
    struct Bytes {
        std::string value;
        friend bool operator==(const Bytes&, const Bytes&) = default;
    };
    struct Text {
        std::string value;  // always valid UTF-8: ill-formed bytes were replaced by U+FFFD
        friend bool operator==(const Text&, const Text&) = default;
    };
    // A negative integer, -1 - argument (major type 1).
    struct Negative {
        std::uint64_t argument;
        friend bool operator==(const Negative&, const Negative&) = default;
    };
    using Array = std::vector<CBOR>;
    // A map keeps no order of its members; a repeated key keeps the last value.
    using Map = std::map<std::string, CBOR, std::less<>>;

    std::variant<std::uint64_t, Bytes, Text, Array, Map, Negative> value;

    friend bool operator==(const CBOR&, const CBOR&) = default;

    // Arrays and maps nested deeper than this do not decode. Attestation objects nest three.
    static constexpr int kMaxDepth = 16;

    // The first data item of `data`, or none when it is malformed, truncated or outside the
    // subset. Bytes after the first complete item are ignored. Never throws.
    static std::optional<CBOR> decode(std::string_view data);

    // For a map, the member with that key; none (null) for a missing key or another case.
    const CBOR* operator[](std::string_view key) const;
    // The payload of each case, or null for another case.
    const std::string* bytes() const;
    const std::string* text() const;
    const std::uint64_t* uint() const;
    // An unsigned or negative integer that fits in 64 signed bits; none otherwise.
    std::optional<std::int64_t> integer() const;
    const Array* array() const;
    const Map* map() const;
};

}  // namespace quillmeter
