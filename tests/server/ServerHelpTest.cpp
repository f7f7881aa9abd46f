// "--help" and the manual page describe the same options and variables, and they are the
// ones the server takes.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "server/ServerConfig.h"
#include "support/SourceText.h"

namespace quillmeter {
namespace {

TEST(ServerHelpTest, HelpAndManualPageNameTheOptionsTheServerTakes) {
    const std::string help = ServerConfig::help();
    const std::string manual = test::sourceText("docs/quillmeter-server.1.scd");
    ASSERT_FALSE(manual.empty());

    const std::set<std::string> options = test::matches(help, std::regex("--[a-z]+(-[a-z]+)*"));
    EXPECT_EQ(options.size(), 17u) << help;
    // The manual page's options are in bold.
    EXPECT_EQ(test::matches(manual, std::regex("\\*(--[a-z]+(-[a-z]+)*)\\*"), 1), options);
    const std::regex variable("QUILLMETER_[A-Z_]+[A-Z]");
    const std::set<std::string> variables = test::matches(help, variable);
    EXPECT_EQ(variables.size(), 16u) << help;
    EXPECT_EQ(test::matches(manual, variable), variables);
    for (const char* other : {"STATE_DIRECTORY", "/etc/default/quillmeter-server"}) {
        EXPECT_NE(help.find(other), std::string::npos) << other;
        EXPECT_NE(manual.find(other), std::string::npos) << other;
    }

    // Every option shown is one the server knows (--help and --version are answered before
    // the settings are read).
    for (const std::string& option : options) {
        if (option == "--help" || option == "--version") continue;
        auto parsed = ServerConfig::parse({option, "x"}, {}, ServerConfig());
        if (!parsed) {
            EXPECT_EQ(parsed.error().description.find("unknown argument"), std::string::npos)
                << option;
        }
    }
    EXPECT_FALSE(ServerConfig::parse({"--no-such-option", "x"}, {}, ServerConfig()));
}

}  // namespace
}  // namespace quillmeter
