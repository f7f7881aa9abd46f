#include <gtest/gtest.h>

#include "platform/Defaults.h"
#include "support/TempDir.h"

namespace quillmeter {
namespace {

TEST(DefaultsTest, AbsentFileReadsAsEmptyAndWritesCreateIt) {
    test::TempDir home;
    Defaults defaults(Defaults::standardFile(Directories::underHome(home.path())));
    EXPECT_EQ(defaults.file(), home / ".config/quillmeter/defaults.json");
    EXPECT_FALSE(defaults.boolean("setupAsked"));
    EXPECT_TRUE(defaults.list("claudeCreated").empty());

    ASSERT_TRUE(defaults.setBoolean("setupAsked", true).ok());
    ASSERT_TRUE(defaults.setList("claudeCreated", {"hooks", "env"}).ok());
    EXPECT_TRUE(defaults.boolean("setupAsked"));
    EXPECT_EQ(defaults.list("claudeCreated"), (std::vector<std::string>{"hooks", "env"}));
    ASSERT_TRUE(defaults.setBoolean("setupAsked", false).ok());
    EXPECT_FALSE(defaults.boolean("setupAsked"));
    EXPECT_EQ(defaults.list("claudeCreated").size(), 2u);  // other keys survive a write
}

TEST(DefaultsTest, UnreadableOrMistypedValuesReadAsEmpty) {
    test::TempDir dir;
    Defaults defaults(dir / "defaults.json");
    dir.write("defaults.json", "{\"setupAsked\": \"yes\", \"claudeCreated\": [\"env\", 3, null]");
    EXPECT_FALSE(defaults.boolean("setupAsked"));  // not even an object: empty
    dir.write("defaults.json", "{\"setupAsked\": \"yes\", \"claudeCreated\": [\"env\", 3, null]}");
    EXPECT_FALSE(defaults.boolean("setupAsked"));
    EXPECT_EQ(defaults.list("claudeCreated"), std::vector<std::string>{"env"});
    dir.write("defaults.json", "[true]");
    ASSERT_TRUE(defaults.setBoolean("countClaude", true).ok());
    EXPECT_TRUE(defaults.boolean("countClaude"));
}

TEST(DefaultsTest, WriteFailureIsReported) {
    test::TempDir dir;
    dir.write("config", "a file where the directory belongs");
    Defaults defaults(dir / "config/quillmeter/defaults.json");
    EXPECT_FALSE(defaults.setBoolean("setupAsked", true).ok());
    EXPECT_FALSE(defaults.boolean("setupAsked"));
}

}  // namespace
}  // namespace quillmeter
