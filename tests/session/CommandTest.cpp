#include <gtest/gtest.h>

#include <chrono>

#include "session/Command.h"

namespace quillmeter {
namespace {

TEST(CommandTest, RunsWaitsPassesTheEnvironmentAndKillsWhatHangs) {
    using std::chrono::milliseconds;
    EXPECT_EQ(Command::run({"sh", "-c", "exit 3"}, {}, milliseconds(5000)), 3);
    EXPECT_EQ(Command::run({"sh", "-c", R"(test "$XDG_CONFIG_HOME" = /x/y)"},
                           {"XDG_CONFIG_HOME=/x/y"}, milliseconds(5000)),
              0);
    EXPECT_EQ(Command::run({"quillmeter-no-such-program"}, {}, milliseconds(5000)), std::nullopt);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Command::run({"sleep", "30"}, {}, milliseconds(200)), 128 + 9);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace quillmeter
