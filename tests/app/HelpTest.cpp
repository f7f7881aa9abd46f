// "--help", the manual page and the bash completion describe the same commands and options.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "app/QuillmeterApp.h"
#include "support/SourceText.h"

namespace quillmeter {
namespace {

TEST(HelpTest, HelpManualPageAndCompletionNameTheSameCommandsOptionsAndValues) {
    const std::string help = QuillmeterApp::help;
    const std::string manual = test::sourceText("docs/quillmeter.1.scd");
    const std::string completion = test::sourceText("resources/quillmeter.bash-completion");
    ASSERT_FALSE(manual.empty());
    ASSERT_FALSE(completion.empty());

    const std::regex option("--[a-z]+(-[a-z]+)*");
    const std::set<std::string> options = test::matches(help, option);
    EXPECT_EQ(options.size(), 10u) << help;
    // The manual page's own options are in bold; other programs' stand in longer commands.
    EXPECT_EQ(test::matches(manual, std::regex("\\*(--[a-z]+(-[a-z]+)*)\\*"), 1), options);
    EXPECT_EQ(test::matches(completion, option), options);

    // The commands: the lines of help's "Commands:" list.
    const std::set<std::string> commands =
        test::matches(help.substr(help.find("Commands:")), std::regex("\n  ([a-z]+) "), 1);
    EXPECT_EQ(commands,
              (std::set<std::string>{"status", "connect", "publish", "verify", "report", "key"}));
    const std::string offered = completion.substr(
        completion.find("commands=\""), completion.find("\"\n") - completion.find("commands=\""));
    for (const std::string& command : commands) {
        EXPECT_NE(manual.find("\n*" + command + "*"), std::string::npos) << command;
        EXPECT_NE(manual.find("*quillmeter* *" + command + "*"), std::string::npos) << command;
        EXPECT_NE(offered.find(command), std::string::npos) << command;
    }

    // The values of --by and --format.
    for (const char* value : {"day", "month", "model", "table", "csv", "json"}) {
        EXPECT_NE(help.find(value), std::string::npos) << value;
        EXPECT_NE(manual.find(std::string("*") + value + "*"), std::string::npos) << value;
        EXPECT_NE(completion.find(value), std::string::npos) << value;
    }
}

}  // namespace
}  // namespace quillmeter
