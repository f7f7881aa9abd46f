// The restore run of the real program, started directly and by the watchdog after an early
// crash: both agents come back byte for byte, the program exits 0 and starts nothing else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "session/Defaults.h"
#include "setup/AgentSetup.h"
#include "setup/Watchdog.h"
#include "support/Program.h"
#include "support/Sandbox.h"
#include "support/SandboxedTests.h"
#include "support/TempDir.h"

namespace quillmeter {
namespace {

// The program under test must not see a copy the user runs, nor another test run's.
const std::string kSettings = "{\n    \"model\": \"opus\",\n    \"env\": {\"FOO\": \"1\"}\n}\n";
const std::string kConfig = "model_provider = \"mine\"\nmodel = \"o3\"";

class RestoreRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        home_.write(".claude/settings.json", kSettings);
        home_.write(".codex/config.toml", kConfig);
        AgentSetup setup(home_.path(), directories_.data / "claude-proxy.pem",
                         Defaults(Defaults::standardFile(directories_)), {});
        ASSERT_TRUE(setup.claude(true).ok());
        ASSERT_TRUE(setup.codex(true).ok());
        ASSERT_NE(home_.read(".claude/settings.json"), kSettings);
        ASSERT_NE(home_.read(".codex/config.toml"), kConfig);
    }

    bool restored() const {
        return home_.read(".claude/settings.json") == kSettings &&
               home_.read(".codex/config.toml") == kConfig + "\n";
    }

    test::TempDir home_;
    Directories directories_ = Directories::underHome(home_.path());
    test::TempDir bundles_;
    test::Program program_{bundles_ / "Quill Meter (test) bundle"};
};

TEST_F(RestoreRunTest, RestoreFlagRestoresBothAgentsAndExits) {
    ASSERT_TRUE(program_.start({"--restore-agents"}, {{"HOME", home_.path().string()}}));
    EXPECT_EQ(program_.wait(), 0) << program_.output();
    EXPECT_TRUE(restored());
    EXPECT_FALSE(std::filesystem::exists(directories_.data));
    EXPECT_FALSE(std::filesystem::exists(directories_.keyStore));
}

// A command of the same program (here `connect`, waiting at its question) is not an instance:
// the restore run after a crash still gives the agents back their own files.
TEST_F(RestoreRunTest, ACommandWaitingAtItsQuestionDoesNotHoldTheRestoreBack) {
    const auto answer = bundles_ / "answer";
    ASSERT_EQ(::mkfifo(answer.c_str(), 0600), 0);
    // Held open for writing, and never written: the question waits.
    const int writer = ::open(answer.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    test::Program command(program_.executable().parent_path().parent_path());
    command.input(answer);
    const std::map<std::string, std::string> environment = {
        {"HOME", home_.path().string()}, {"XDG_RUNTIME_DIR", (home_ / "run").string()}};
    ASSERT_TRUE(command.start({"connect"}, environment));
    ASSERT_TRUE(test::eventually([&] { return !command.output().empty(); }));

    ASSERT_TRUE(program_.start({"--restore-agents"}, environment));
    EXPECT_EQ(program_.wait(), 0) << program_.output();
    EXPECT_TRUE(restored());
    command.stop(SIGKILL);
    ::close(writer);
}

TEST_F(RestoreRunTest, WatchdogRestoresAfterAnEarlyCrash) {
    // The watchdog hands its own environment on to the program it runs.
    const std::string savedHome = ::getenv("HOME") ? ::getenv("HOME") : "";
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    pid_t app = ::fork();
    if (app == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    Watchdog watchdog(program_.executable().parent_path().parent_path(), 30);
    watchdog.start(app);
    ::setenv("HOME", savedHome.c_str(), 1);

    ::kill(app, SIGKILL);
    ::waitpid(app, nullptr, 0);
    EXPECT_TRUE(test::eventually([&] { return restored(); }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace quillmeter
