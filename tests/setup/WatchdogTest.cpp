#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "setup/Watchdog.h"
#include "support/TempDir.h"

namespace quillmeter {
namespace {

using namespace std::chrono_literals;

// A bundle whose bin/quillmeter only writes down how it was run, at a path with spaces.
struct FakeBundle {
    test::TempDir dir;
    std::filesystem::path root = dir / "Quill Meter's \"test\" bundle";
    std::filesystem::path calls = dir / "calls";

    FakeBundle() {
        auto exe = dir.write("Quill Meter's \"test\" bundle/bin/quillmeter",
                             "#!/bin/sh\necho \"run:$*\" >> '" + calls.string() + "'\n");
        ::chmod(exe.c_str(), 0755);
    }

    // What the bundle was run with, once it ran (waits up to five seconds).
    std::string awaitCall() const {
        for (int i = 0; i < 500 && !std::filesystem::exists(calls); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(20ms);  // let the line be complete
        return dir.read("calls");
    }
};

pid_t spawnSleeper() {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// Processes of a process group that are still running (zombies waiting for init to collect
// them do not count).
int liveInGroup(pid_t group) {
    int live = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        long parent = 0, pgrp = 0;
        fields >> state >> parent >> pgrp;
        if (pgrp == group && state != "Z") ++live;
    }
    return live;
}

// Kills the stand-in application and reaps it: a zombie would still answer `kill -0`.
void crash(pid_t app) {
    ::kill(app, SIGKILL);
    ::waitpid(app, nullptr, 0);
}

TEST(WatchdogTest, ArgumentsQuoteTheBundlePath) {
    const auto args = Watchdog::arguments(4242, "/opt/My Apps/quillmeter");
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ(args[0], "-c");
    EXPECT_EQ(args[2], "quillmeter-watchdog");
    EXPECT_EQ(args[3], "4242");
    EXPECT_EQ(args[4], "/opt/My Apps/quillmeter");
    EXPECT_EQ(args[1],
              "started=$(date +%s)\n"
              "while kill -0 \"$1\" 2>/dev/null; do sleep 1; done\n"
              "if [ $(( $(date +%s) - started )) -ge 60 ]; then setsid -f \"$2/bin/quillmeter\"; "
              "else \"$2/bin/quillmeter\" --restore-agents; fi");

    const char* with[] = {"quillmeter", "--headless", "--restore-agents"};
    const char* without[] = {"--restore-agents", "--restore-agents=1"};
    EXPECT_TRUE(Watchdog::isRestoreRun(3, with));
    EXPECT_FALSE(Watchdog::isRestoreRun(2, without));  // the program name does not count
}

TEST(WatchdogTest, EarlyDeathRestoresTheAgents) {
    FakeBundle bundle;
    pid_t app = spawnSleeper();
    Watchdog watchdog(bundle.root, 30);
    watchdog.start(app);
    ASSERT_TRUE(watchdog.process().has_value());
    crash(app);
    EXPECT_EQ(bundle.awaitCall(), "run:--restore-agents\n");
}

TEST(WatchdogTest, LateDeathRelaunchesTheApplication) {
    FakeBundle bundle;
    pid_t app = spawnSleeper();
    Watchdog watchdog(bundle.root, 1);
    watchdog.start(app);
    std::this_thread::sleep_for(1100ms);
    crash(app);
    EXPECT_EQ(bundle.awaitCall(), "run:\n");
}

TEST(WatchdogTest, StopEndsTheWatchdogWithoutAction) {
    FakeBundle bundle;
    pid_t app = spawnSleeper();
    Watchdog watchdog(bundle.root, 30);
    watchdog.start(app);
    const pid_t shell = *watchdog.process();
    std::this_thread::sleep_for(100ms);
    watchdog.stop();
    EXPECT_FALSE(watchdog.process().has_value());
    EXPECT_NE(::kill(shell, 0), 0);  // gone and reaped
    // Nor is its `sleep` left running.
    for (int i = 0; i < 100 && liveInGroup(shell) > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(liveInGroup(shell), 0);
    crash(app);
    std::this_thread::sleep_for(1200ms);
    EXPECT_FALSE(std::filesystem::exists(bundle.calls));
    watchdog.stop();  // a second stop is harmless
}

}  // namespace
}  // namespace quillmeter
