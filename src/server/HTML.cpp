#include "server/HTML.h"

#include "platform/UTF8.h"

namespace quillmeter {

std::string HTML::escape(std::string_view text) {
    const std::string valid = UTF8::valid(text) ? std::string(text) : UTF8::repaired(text);
    std::string out;
    out.reserve(valid.size());
    for (char c : valid) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') || c == 0x7f) {
                    break;
                }
                out.push_back(c);
        }
    }
    return out;
}

}  // namespace quillmeter
