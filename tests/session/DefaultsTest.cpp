#include <gtest/gtest.h>

#include "platform/Log.h"
#include "session/Defaults.h"
#include "support/TempDir.h"

namespace quillmeter {
namespace {

using Flag = Defaults::Flag;
using List = Defaults::List;

TEST(DefaultsTest, AbsentFileReadsAsEmptyAndWritesCreateIt) {
    test::TempDir home;
    Defaults defaults(Defaults::standardFile(Directories::underHome(home.path())));
    EXPECT_EQ(defaults.file(), home / ".config/quillmeter/defaults.json");
    EXPECT_FALSE(defaults.boolean(Flag::setupAsked));
    EXPECT_TRUE(defaults.list(List::claudeCreated).empty());

    ASSERT_TRUE(defaults.setBoolean(Flag::setupAsked, true).ok());
    ASSERT_TRUE(defaults.setList(List::claudeCreated, {"hooks", "env"}).ok());
    EXPECT_TRUE(defaults.boolean(Flag::setupAsked));
    EXPECT_EQ(defaults.list(List::claudeCreated), (std::vector<std::string>{"hooks", "env"}));
    ASSERT_TRUE(defaults.setBoolean(Flag::setupAsked, false).ok());
    EXPECT_FALSE(defaults.boolean(Flag::setupAsked));
    EXPECT_EQ(defaults.list(List::claudeCreated).size(), 2u);  // other keys survive a write
}

TEST(DefaultsTest, UnreadableOrMistypedValuesReadAsEmpty) {
    test::TempDir dir;
    Defaults defaults(dir / "defaults.json");
    dir.write("defaults.json", "{\"setupAsked\": \"yes\", \"claudeCreated\": [\"env\", 3, null]");
    EXPECT_FALSE(defaults.boolean(Flag::setupAsked));  // not even an object: empty
    dir.write("defaults.json", "{\"setupAsked\": \"yes\", \"claudeCreated\": [\"env\", 3, null]}");
    EXPECT_FALSE(defaults.boolean(Flag::setupAsked));
    EXPECT_EQ(defaults.list(List::claudeCreated), std::vector<std::string>{"env"});
    dir.write("defaults.json", "[true]");
    ASSERT_TRUE(defaults.setBoolean(Flag::countClaude, true).ok());
    EXPECT_TRUE(defaults.boolean(Flag::countClaude));
}

TEST(DefaultsTest, DamagedFileReadsAsEmptyIsLoggedOnceAndReplacedWhole) {
    const std::pair<const char*, std::string> damages[] = {
        {"truncated", "{\"countClaude\": true, \"claudeCreated\": [\"hoo"},
        {"not JSON", "countClaude = true\n"},
        {"wrong type", "[{\"countClaude\": true}]"},
        {"NUL byte", std::string("{\"countClaude\": true}\0\n", 23)},
        {"empty", ""},
    };
    for (const auto& [name, damage] : damages) {
        test::TempDir dir;
        std::vector<std::string> logged;
        Log::Capture capture{[&](std::string_view line) { logged.emplace_back(line); }};
        Defaults defaults(dir / "defaults.json");
        Defaults copy = defaults;  // the application and the agent setup each hold one
        dir.write("defaults.json", damage);
        EXPECT_FALSE(defaults.boolean(Flag::countClaude)) << name;
        EXPECT_TRUE(copy.list(List::claudeCreated).empty()) << name;
        ASSERT_EQ(logged.size(), 1u) << name;
        EXPECT_EQ(logged[0].rfind("quillmeter setup: defaults.json: ", 0), 0u) << logged[0];

        ASSERT_TRUE(copy.setBoolean(Flag::setupAsked, true).ok()) << name;
        EXPECT_EQ(dir.read("defaults.json"), "{\n  \"setupAsked\": true\n}\n") << name;
        EXPECT_TRUE(defaults.boolean(Flag::setupAsked)) << name;
        // A new damage is logged again.
        dir.write("defaults.json", damage);
        EXPECT_FALSE(defaults.boolean(Flag::setupAsked)) << name;
        EXPECT_EQ(logged.size(), 2u) << name;
    }
}

TEST(DefaultsTest, WriteFailureIsReported) {
    test::TempDir dir;
    dir.write("config", "a file where the directory belongs");
    Defaults defaults(dir / "config/quillmeter/defaults.json");
    EXPECT_FALSE(defaults.setBoolean(Flag::setupAsked, true).ok());
    EXPECT_FALSE(defaults.boolean(Flag::setupAsked));

    // Something that cannot be read where the file belongs is neither read nor replaced.
    std::vector<std::string> logged;
    Log::Capture capture{[&](std::string_view line) { logged.emplace_back(line); }};
    std::filesystem::create_directories(dir / "defaults.json");
    Defaults directory(dir / "defaults.json");
    EXPECT_FALSE(directory.boolean(Flag::setupAsked));
    EXPECT_FALSE(directory.setBoolean(Flag::setupAsked, true).ok());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("defaults.json: not a regular file"), std::string::npos) << logged[0];
}

}  // namespace
}  // namespace quillmeter
