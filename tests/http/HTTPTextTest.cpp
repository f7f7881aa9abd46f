#include <gtest/gtest.h>

#include "http/HTTPText.h"

namespace quillmeter {
namespace {

using namespace std::string_view_literals;

TEST(HTTPText, LetterCaseIsASCIIOnly) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    const Case cases[] = {
        {"Content-Length", "content-length", true},
        {"TRANSFER-encoding", "transfer-ENCODING", true},
        {"", "", true},
        {"date", "dates", false},
        // Pairs 0x20 apart that are not letters: "@" and "`", "[" and "{".
        {"@[", "`{", false},
        // No Unicode case folding: É and é.
        {"caf\xC3\x89", "caf\xC3\xA9", false},
        {"\xC3\x89", "\xC3\x89", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HTTPText::equalsIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(HTTPText::lower(c.a) == HTTPText::lower(c.b), c.equal) << c.a << " / " << c.b;
    }
    EXPECT_EQ(HTTPText::lower("Accept-Encoding: GZIP@[Z]\xC3\x89"),
              "accept-encoding: gzip@[z]\xC3\x89");
}

TEST(HTTPText, Trimming) {
    struct Case {
        std::string_view text;
        std::string_view ows;      // trimmed
        std::string_view unicode;  // trimmedUnicodeSpaces
    };
    const Case cases[] = {
        {"", "", ""},
        {" \t ", "", ""},
        {" \t text/event-stream \t", "text/event-stream", "text/event-stream"},
        {"a \t b", "a \t b", "a \t b"},
        // Carriage returns, line feeds and vertical tabs are not white space here.
        {"\r\nv\x0B", "\r\nv\x0B", "\r\nv\x0B"},
        // Unicode space separators (U+00A0, U+3000, U+2003) only for the wider trim.
        {"\xC2\xA0\xE3\x80\x80v\xE2\x80\x83\t", "\xC2\xA0\xE3\x80\x80v\xE2\x80\x83", "v"},
        {" a\xC2\xA0z\xE1\x9A\x80", "a\xC2\xA0z\xE1\x9A\x80", "a\xC2\xA0z"},
        // U+200B (zero width space) is a format character, not a space separator.
        {"\xE2\x80\x8Bv\xE2\x80\x8B", "\xE2\x80\x8Bv\xE2\x80\x8B", "\xE2\x80\x8Bv\xE2\x80\x8B"},
        // U+3001 shares its first two bytes with U+3000 but is no space.
        {"v\xE3\x80\x80\xE3\x80\x81 ", "v\xE3\x80\x80\xE3\x80\x81", "v\xE3\x80\x80\xE3\x80\x81"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HTTPText::trimmed(c.text), c.ows) << c.text;
        EXPECT_EQ(HTTPText::trimmedUnicodeSpaces(c.text), c.unicode) << c.text;
    }
}

TEST(HTTPText, TokensAndFieldValues) {
    struct Case {
        std::string_view text;
        bool token;
        bool fieldValue;
    };
    const Case cases[] = {
        {"", false, true},
        {"GET", true, true},
        {"Content-Type", true, true},
        {"!#$%&'*+-.^_`|~09azAZ", true, true},
        {"a b", false, true},
        {"a\tb", false, true},
        {"name:", false, true},
        {"(x)", false, true},
        {"\"q\"", false, true},
        {"caf\xC3\xA9", false, true},
        {"a\rb", false, false},
        {"a\nb", false, false},
        {"a\0b"sv, false, false},
        {"\x7F", false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HTTPText::isToken(c.text), c.token) << c.text;
        EXPECT_EQ(HTTPText::isFieldValue(c.text), c.fieldValue) << c.text;
    }
    EXPECT_FALSE(HTTPText::isTokenChar('\0'));
}

TEST(HTTPText, WordsOfAStartLine) {
    struct Case {
        std::string_view line;
        std::vector<std::string_view> words;
    };
    const Case cases[] = {
        {"GET /v1/messages HTTP/1.1", {"GET", "/v1/messages", "HTTP/1.1"}},
        {"HTTP/1.1 200 ", {"HTTP/1.1", "200"}},
        {"  a   b ", {"a", "b"}},
        {"a\tb", {"a\tb"}},
        {"", {}},
        {"   ", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(HTTPText::words(c.line), c.words) << c.line;
}

}  // namespace
}  // namespace quillmeter
