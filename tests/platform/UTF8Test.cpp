#include <gtest/gtest.h>

#include "platform/UTF8.h"

namespace quillmeter {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(UTF8Test, ReplacesEachMaximalIllFormedSubsequence) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + R + "b"},
        {"\xC0\xAF", R + R},                  // overlong "/"
        {"\xE0\x80\xAF", R + R + R},          // overlong, second byte out of range
        {"\xED\xA0\x80", R + R + R},          // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xE2\x82", R},                      // cut three-byte sequence: one replacement
        {"\xF0\x9F\x98"
         "x",
         R + "x"},  // cut four-byte sequence before ASCII
        {"\xE2\x82\xE2\x82\xAC", R + "\xE2\x82\xAC"},
        {"\x80\x80", R + R},  // lone continuation bytes
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UTF8::repaired(c.in), c.out) << testing::PrintToString(c.in);
        EXPECT_EQ(UTF8::valid(c.in), c.in == c.out) << testing::PrintToString(c.in);
        EXPECT_TRUE(UTF8::valid(UTF8::repaired(c.in)));
    }
}

}  // namespace
}  // namespace quillmeter
