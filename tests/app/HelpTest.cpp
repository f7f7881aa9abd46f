// "--help", the manual page and the bash completion describe the same commands and options.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "app/QuillmeterApp.h"

namespace quillmeter {
namespace {

std::string source(const std::string& path) {
    std::ifstream in(std::string(QUILLMETER_SOURCE_DIR) + "/" + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::set<std::string> matches(const std::string& text, const std::regex& pattern, int group = 0) {
    std::set<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
         it != std::sregex_iterator(); ++it) {
        out.insert((*it)[group]);
    }
    return out;
}

TEST(HelpTest, HelpManualPageAndCompletionNameTheSameCommandsOptionsAndValues) {
    const std::string help = QuillmeterApp::help;
    const std::string manual = source("docs/quillmeter.1.scd");
    const std::string completion = source("resources/quillmeter.bash-completion");
    ASSERT_FALSE(manual.empty());
    ASSERT_FALSE(completion.empty());

    const std::regex option("--[a-z]+(-[a-z]+)*");
    const std::set<std::string> options = matches(help, option);
    EXPECT_EQ(options.size(), 9u) << help;
    // The manual page's own options are in bold; other programs' stand in longer commands.
    EXPECT_EQ(matches(manual, std::regex("\\*(--[a-z]+(-[a-z]+)*)\\*"), 1), options);
    EXPECT_EQ(matches(completion, option), options);

    // The commands: the lines of help's "Commands:" list.
    const std::set<std::string> commands =
        matches(help.substr(help.find("Commands:")), std::regex("\n  ([a-z]+) "), 1);
    EXPECT_EQ(commands,
              (std::set<std::string>{"status", "connect", "publish", "verify", "report"}));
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
