#include <gtest/gtest.h>

#include "platform/JSON.h"

namespace quillmeter {
namespace {

TEST(JSONTest, ParseRefusesAnythingButExactlyOneValue) {
    using namespace std::string_literals;
    const std::string refused[] = {
        "",      "{}x",       "{} {}",           "{\"a\":1,}", "// c\n{}",
        "{}\0"s, "{}\0junk"s, "{\"a\":\"\0\"}"s, "\"\xFF\"",
    };
    for (const std::string& text : refused)
        EXPECT_FALSE(JSON::parse(text)) << testing::PrintToString(text);
    EXPECT_TRUE(JSON::parse(" {\"a\":[1,null]}\r\n"));
}

}  // namespace
}  // namespace quillmeter
