#include <gtest/gtest.h>

#include "platform/Result.h"

namespace quillmeter {
namespace {

enum class Fruit { apple, pear };
enum class Tool { hammer, saw };

TEST(ResultTest, ErrorsAreRecognisedByTheirCaseNotTheirText) {
    const Error apple = fail(Fruit::apple, "apple");
    EXPECT_EQ(apple.description, "apple");
    EXPECT_TRUE(is(apple, Fruit::apple));
    EXPECT_FALSE(is(apple, Fruit::pear));
    EXPECT_FALSE(is(apple, Tool::hammer));          // the same value of another enumeration
    EXPECT_FALSE(is(fail("apple"), Fruit::apple));  // the same text without a case
    EXPECT_NE(apple, fail("apple"));
}

}  // namespace
}  // namespace quillmeter
