#include "platform/UTF8.h"

#include <cstdint>

namespace quillmeter {

namespace {

// The length of the well-formed sequence at `i`, or 0 when it is ill-formed; `*consumed` is
// then the length of its maximal ill-formed prefix (at least 1), which is replaced as one.
std::size_t sequence(std::string_view s, std::size_t i, std::size_t* consumed) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
    *consumed = 1;
    if (*p < 0x80) return 1;
    return UTF8::sequenceLength(p, s.size() - i, consumed);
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
