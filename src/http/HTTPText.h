#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmeter {

// The small text rules shared by everything that reads HTTP/1.1 heads: ASCII letter case,
// optional white space, tokens and field values. Pure functions on bytes; letter case is
// ASCII only, so bytes of 0x80 and above are never changed or matched as letters.
struct HTTPText {
    // `c` with A-Z mapped to a-z.
    static constexpr char lower(char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    // `text` with A-Z mapped to a-z.
    static std::string lower(std::string_view text);
    // Equal after ASCII lower-casing of both sides (RFC 9110 section 5.1: field names are
    // case-insensitive).
    static bool equalsIgnoringCase(std::string_view a, std::string_view b);

    // OWS of RFC 9110 section 5.6.3: a space or a horizontal tab.
    static constexpr bool isBlank(char c) { return c == ' ' || c == '\t'; }
    // `text` without the spaces and tabs at either end.
    static std::string_view trimmed(std::string_view text);
    // `text` (valid UTF-8) without the white space at either end: tabs and every Unicode
    // space separator (category Zs: U+0020, U+00A0, U+1680, U+2000 to U+200A, U+202F,
    // U+205F, U+3000). Wider than OWS; the request parser trims header values this way.
    static std::string_view trimmedUnicodeSpaces(std::string_view text);

    // tchar of RFC 9110 section 5.6.2.
    static constexpr bool isTokenChar(char c) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            return true;
        }
        for (char symbol : std::string_view("!#$%&'*+-.^_`|~")) {
            if (c == symbol) return true;
        }
        return false;
    }
    // A token of RFC 9110 section 5.6.2 (methods, field names): one or more tchar.
    static bool isToken(std::string_view text);
    // A field value that cannot end its line early or cut a C string short: no CR, LF or NUL
    // (RFC 9110 section 5.5).
    static bool isFieldValue(std::string_view text);

    // The pieces of a start line between spaces, empty pieces dropped: runs of spaces
    // separate once, and leading or trailing spaces give no piece.
    static std::vector<std::string_view> words(std::string_view line);
};

}  // namespace quillmeter
