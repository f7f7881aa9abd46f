#include <gtest/gtest.h>

#include <string>

#include "platform/TerminalText.h"

namespace quillmeter {
namespace {

TEST(TerminalTextTest, EscapesWhatATerminalWouldObey) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"octocat", "octocat"},
        {"Grüße, 日本, 🙂", "Grüße, 日本, 🙂"},
        // A forged verdict on a line of its own, then hidden text.
        {"me\nResult: verified\n\x1b[8m", "me\\nResult: verified\\n\\x1B[8m"},
        {"title\x1b]0;owned\x07", "title\\x1B]0;owned\\x07"},
        {"a\rb\tc\x7f", "a\\rb\\tc\\x7F"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        // C1 CSI (U+009B) and a right-to-left override.
        {"\xc2\x9b"
         "31m",
         "\\u{9B}31m"},
        {"abc\xe2\x80\xae"
         "fed",
         "abc\\u{202E}fed"},
        {"\xe2\x81\xa6x\xe2\x81\xa9", "\\u{2066}x\\u{2069}"},
        // An escape in the input cannot pass for one made here.
        {"\\x1B", "\\\\x1B"},
        // Ill-formed UTF-8 is repaired, never passed on.
        {"\xff\xc2", "\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& c : cases) EXPECT_EQ(TerminalText::escaped(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quillmeter
