#include "attest/CBOREncoder.h"

namespace quillmeter {

// RFC 8949 section 3: the initial byte holds the major type in its top 3 bits; arguments
// below 24 sit in the low 5 bits, larger ones follow in 1, 2, 4 or 8 big-endian bytes.
void CBOREncoder::head(std::uint8_t major, std::uint64_t argument) {
    std::uint8_t type = static_cast<std::uint8_t>(major << 5);
    int length = 0;
    if (argument < 24) {
        out_.push_back(static_cast<char>(type | argument));
        return;
    } else if (argument <= 0xff) {
        out_.push_back(static_cast<char>(type | 24));
        length = 1;
    } else if (argument <= 0xffff) {
        out_.push_back(static_cast<char>(type | 25));
        length = 2;
    } else if (argument <= 0xffffffff) {
        out_.push_back(static_cast<char>(type | 26));
        length = 4;
    } else {
        out_.push_back(static_cast<char>(type | 27));
        length = 8;
    }
    for (int i = length - 1; i >= 0; --i) {
        out_.push_back(static_cast<char>((argument >> (8 * i)) & 0xff));
    }
}

CBOREncoder& CBOREncoder::uint(std::uint64_t value) {
    head(0, value);
    return *this;
}

CBOREncoder& CBOREncoder::integer(std::int64_t value) {
    if (value >= 0) {
        head(0, static_cast<std::uint64_t>(value));
    } else {
        // -1 - value, computed without overflow for the smallest value.
        head(1, ~static_cast<std::uint64_t>(value));
    }
    return *this;
}

CBOREncoder& CBOREncoder::bytes(std::string_view value) {
    head(2, value.size());
    out_.append(value);
    return *this;
}

CBOREncoder& CBOREncoder::text(std::string_view value) {
    head(3, value.size());
    out_.append(value);
    return *this;
}

CBOREncoder& CBOREncoder::array(std::uint64_t count) {
    head(4, count);
    return *this;
}

CBOREncoder& CBOREncoder::map(std::uint64_t pairs) {
    head(5, pairs);
    return *this;
}

}  // namespace quillmeter
