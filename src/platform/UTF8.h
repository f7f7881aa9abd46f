#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmeter {

// UTF-8 checks for text that arrives from outside (HTTP heads, header values) and must become
// valid text before it is parsed as text or written into JSON.
class UTF8 {
  public:
    // True when `bytes` is well-formed UTF-8 (Unicode 15, table 3-7): no overlong forms, no
    // surrogates, nothing above U+10FFFF.
    static bool valid(std::string_view bytes);

    // `bytes` with every maximal ill-formed subsequence replaced by U+FFFD, the way the
    // WHATWG decoder and most platforms decode with replacement. Valid input comes back as it
    // is. Never fails.
    static std::string repaired(std::string_view bytes);

    // The length (2 to 4) of the well-formed multi-byte sequence that starts at `p`, or 0 when
    // it is ill-formed (an ASCII or continuation byte first, an overlong form, a surrogate, a
    // value above U+10FFFF) or cut short; `available` bytes from `p` may be read. `prefix`,
    // when given, receives the length of the longest prefix that could still begin a valid
    // sequence (at least 1): replacement takes that much as one ill-formed unit. Inline: the
    // session-log scan runs it on every non-ASCII character.
    static std::size_t sequenceLength(const unsigned char* p, std::size_t available,
                                      std::size_t* prefix = nullptr) {
        if (prefix != nullptr) *prefix = 1;
        unsigned char b = p[0];
        std::size_t length;
        unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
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
            if (k >= available) return 0;
            bool ok = k == 1 ? (p[1] >= low && p[1] <= high) : (p[k] >= 0x80 && p[k] <= 0xBF);
            if (!ok) return 0;
            if (prefix != nullptr) *prefix = k + 1;
        }
        return length;
    }
};

}  // namespace quillmeter
