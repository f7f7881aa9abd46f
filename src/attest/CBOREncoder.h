#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmeter {

// A small CBOR writer (RFC 8949) for the attestation objects and assertions of the
// attestation services: integers, byte strings, text strings, and the heads of arrays
// and maps, always in the shortest form (section 4.2.1). Arrays and maps are written as a head
// with the number of items (or pairs), followed by the items, which the caller writes in
// order; for deterministic output the caller writes map keys in the order of section 4.2.1
// (shorter encodings first, then bytewise).
class CBOREncoder {
  public:
    CBOREncoder& uint(std::uint64_t value);
    // Any integer: unsigned (major type 0) when not negative, major type 1 otherwise.
    CBOREncoder& integer(std::int64_t value);
    CBOREncoder& bytes(std::string_view value);
    CBOREncoder& text(std::string_view value);
    CBOREncoder& array(std::uint64_t count);
    CBOREncoder& map(std::uint64_t pairs);

    const std::string& data() const& { return out_; }
    std::string data() && { return std::move(out_); }

  private:
    void head(std::uint8_t major, std::uint64_t argument);

    std::string out_;
};

}  // namespace quillmeter
