#include "platform/UTF8.h"

#include <cstdint>

namespace quillmeter {

namespace {

// The length of the well-formed sequence at `i`, or 0 when it is ill-formed; `*consumed` is
// then the length of its maximal ill-formed prefix (at least 1), which is replaced as one.
std::size_t sequence(std::string_view s, std::size_t i, std::size_t* consumed) {
    auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    std::uint8_t b = at(i);
    *consumed = 1;
    if (b < 0x80) return 1;
    std::size_t length;
    std::uint8_t low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        if (b == 0xE0) low = 0xA0;
        if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        if (b == 0xF0) low = 0x90;
        if (b == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= s.size()) return 0;
        std::uint8_t c = at(i + k);
        bool ok = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
        if (!ok) return 0;
        *consumed = k + 1;
    }
    return length;
}

}  // namespace

bool UTF8::valid(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t consumed;
        std::size_t n = sequence(bytes, i, &consumed);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string UTF8::repaired(std::string_view bytes) {
    if (valid(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t consumed;
        std::size_t n = sequence(bytes, i, &consumed);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += consumed;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace quillmeter
