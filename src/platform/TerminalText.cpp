#include "platform/TerminalText.h"

#include <cstdio>

#include "platform/UTF8.h"

namespace quillmeter {

std::string TerminalText::escaped(std::string_view text) {
    const std::string valid = UTF8::repaired(text);
    std::string out;
    out.reserve(valid.size());
    char code[16];
    for (std::size_t i = 0; i < valid.size();) {
        const auto c = static_cast<unsigned char>(valid[i]);
        if (c < 0x80) {
            ++i;
            if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else if (c == '\\') {
                out += "\\\\";
            } else if (c < 0x20 || c == 0x7F) {
                std::snprintf(code, sizeof code, "\\x%02X", c);
                out += code;
            } else {
                out.push_back(static_cast<char>(c));
            }
            continue;
        }
        // Repaired text: a well-formed sequence starts here.
        const std::size_t length = UTF8::sequenceLength(
            reinterpret_cast<const unsigned char*>(valid.data()) + i, valid.size() - i);
        const std::string_view sequence(valid.data() + i, length == 0 ? 1 : length);
        i += sequence.size();
        unsigned point = 0;
        if (sequence.size() == 2) {
            point = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(sequence[1]) & 0x3Fu);
        } else if (sequence.size() == 3) {
            point = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(sequence[1]) & 0x3Fu) << 6) |
                    (static_cast<unsigned char>(sequence[2]) & 0x3Fu);
        }
        const bool c1 = point >= 0x80 && point <= 0x9F;
        const bool bidi =
            (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
        if (c1 || bidi) {
            std::snprintf(code, sizeof code, "\\u{%X}", point);
            out += code;
        } else {
            out += sequence;
        }
    }
    return out;
}

}  // namespace quillmeter
