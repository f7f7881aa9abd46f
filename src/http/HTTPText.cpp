#include "http/HTTPText.h"

#include <algorithm>

namespace quillmeter {
namespace {

// The length of the white space character (tab or a Unicode space separator, category Zs)
// that starts `text` at `i`, or 0. `text` is valid UTF-8.
std::size_t spaceAt(std::string_view text, std::size_t i) {
    auto rest = text.substr(i);
    if (rest.empty()) return 0;
    if (rest[0] == ' ' || rest[0] == '\t') return 1;
    for (std::string_view s :
         {"\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
          "\u2007", "\u2008", "\u2009", "\u200A", "\u202F", "\u205F", "\u3000"}) {
        if (rest.substr(0, s.size()) == s) return s.size();
    }
    return 0;
}

}  // namespace

std::string HTTPText::lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

bool HTTPText::equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view HTTPText::trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view HTTPText::trimmedUnicodeSpaces(std::string_view text) {
    std::size_t start = 0;
    while (std::size_t n = spaceAt(text, start)) start += n;
    // Scan forward for the end of the last non-space character; walking backwards through
    // multi-byte sequences is easy to get wrong.
    std::size_t end = start;
    for (std::size_t i = start; i < text.size();) {
        if (std::size_t n = spaceAt(text, i)) {
            i += n;
        } else {
            std::size_t n2 = 1;
            while (i + n2 < text.size() &&
                   (static_cast<unsigned char>(text[i + n2]) & 0xC0) == 0x80) {
                ++n2;
            }
            i += n2;
            end = i;
        }
    }
    return text.substr(start, end - start);
}

bool HTTPText::isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

bool HTTPText::isFieldValue(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::vector<std::string_view> HTTPText::words(std::string_view line) {
    std::vector<std::string_view> out;
    while (!line.empty()) {
        const std::size_t at = line.find(' ');
        if (at != 0) out.push_back(line.substr(0, at));
        if (at == std::string_view::npos) break;
        line.remove_prefix(at + 1);
    }
    return out;
}

}  // namespace quillmeter
