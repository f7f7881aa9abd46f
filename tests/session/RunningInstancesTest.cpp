#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "session/RunningInstances.h"
#include "support/Program.h"
#include "support/Sandbox.h"
#include "support/TempDir.h"

namespace quillmeter {
namespace {

constexpr const char* testId = "org.example.quillmeter-instances-test";

// A bundle whose bin/quillmeter is a copy of flock(1), so a test can run "instances" that
// stay put for as long as it needs them, holding a lock as the program does while it listens
// on its status channel.
std::filesystem::path makeBundle(const test::TempDir& dir, const std::string& name,
                                 const std::string& bundleId) {
    dir.write(name + "/share/quillmeter/Info.json",
              R"({"CFBundleIdentifier": ")" + bundleId + R"(", "CFBundleVersion": "1"})");
    std::filesystem::path root = dir / name;
    std::filesystem::create_directories(root / "bin");
    std::filesystem::copy_file("/usr/bin/flock", root / "bin" / "quillmeter");
    return root;
}

// The status channel's lock file of `testId` in a runtime folder of its own beside `bundle`.
std::filesystem::path statusLock(const std::filesystem::path& bundle) {
    const auto run = bundle.parent_path() / (bundle.filename().string() + " run");
    std::filesystem::create_directories(run);
    return run / (std::string(testId) + ".showStatus.lock");
}

// A child process running a bundle's executable (holding `lock`, by default the status
// channel's lock, while a sleep of its own runs), killed and reaped with its process group
// when the test ends.
class Child {
  public:
    explicit Child(const std::filesystem::path& bundle, std::filesystem::path lock = {}) {
        if (lock.empty()) lock = statusLock(bundle);
        std::string exe = (bundle / "bin" / "quillmeter").string();
        std::string close = "-o", exclusive = "-x", file = lock.string(), sleep = "sleep",
                    seconds = "30";
        char* argv[] = {exe.data(),   close.data(),   exclusive.data(), file.data(),
                        sleep.data(), seconds.data(), nullptr};
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        if (posix_spawn(&pid_, exe.c_str(), nullptr, &attributes, argv, environ) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attributes);
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        } else if (group_ > 0) {
            ::kill(-group_, SIGKILL);
        }
    }
    pid_t pid() const { return pid_; }
    // Waits for the end; the signal that ended it, or 0.
    int reap() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        group_ = pid_;
        pid_ = -1;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }

  private:
    pid_t pid_ = -1;
    pid_t group_ = -1;
};

std::optional<std::filesystem::path> listed(pid_t pid, pid_t self = ::getpid()) {
    for (const auto& instance : RunningInstances::others(testId, self)) {
        if (instance.pid == pid) return instance.bundle;
    }
    return std::nullopt;
}

TEST(RunningInstancesTest, ListsTheProcessesOfBundlesWithTheSameIdentifier) {
    test::TempDir dir;
    auto first = makeBundle(dir, "First", testId);
    auto second = makeBundle(dir, "Second Copy", testId);
    auto other = makeBundle(dir, "Other", "org.example.other");
    Child a(first), b(second), c(other);
    // The same executable run as a command: it holds no status channel's lock.
    Child command(first, dir / "another.lock");
    ASSERT_GT(a.pid(), 0);
    ASSERT_GT(b.pid(), 0);
    ASSERT_GT(c.pid(), 0);
    ASSERT_GT(command.pid(), 0);
    // Until exec has happened the children still run the test program.
    ASSERT_TRUE(test::eventually([&] { return listed(a.pid()) && listed(b.pid()); }));
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(dir / "another.lock"); }));
    EXPECT_EQ(listed(a.pid()), first);
    EXPECT_EQ(listed(b.pid()), second);
    EXPECT_EQ(listed(c.pid()), std::nullopt);
    EXPECT_EQ(listed(command.pid()), std::nullopt);
    EXPECT_EQ(listed(::getpid()), std::nullopt);  // the test is not bin/quillmeter
    // `self` is left out.
    EXPECT_EQ(listed(a.pid(), a.pid()), std::nullopt);
    EXPECT_EQ(listed(b.pid(), a.pid()), second);

    // In /proc order: ascending process numbers.
    auto all = RunningInstances::others(testId, ::getpid());
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                               [](const auto& x, const auto& y) { return x.pid < y.pid; }));
}

TEST(RunningInstancesTest, KeepsAnInstanceWhoseExecutableWasReplacedAndDropsZombies) {
    test::TempDir dir;
    auto bundle = makeBundle(dir, "Bundle", testId);
    Child replaced(bundle);
    ASSERT_TRUE(test::eventually([&] { return listed(replaced.pid()).has_value(); }));
    // An update replaces the executable under a running instance.
    std::filesystem::remove(bundle / "bin" / "quillmeter");
    EXPECT_EQ(listed(replaced.pid()), bundle);

    std::filesystem::copy_file("/usr/bin/flock", bundle / "bin" / "quillmeter");
    Child zombie(bundle, statusLock(bundle.parent_path() / "Zombie"));
    ASSERT_TRUE(test::eventually([&] { return listed(zombie.pid()).has_value(); }));
    ::kill(zombie.pid(), SIGKILL);
    // Dead but not reaped: still in /proc, no longer an instance.
    EXPECT_TRUE(test::eventually([&] { return !listed(zombie.pid()); }));
    EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(zombie.pid())));
}

TEST(RunningInstancesTest, TerminateSendsSIGTERM) {
    test::TempDir dir;
    Child child(makeBundle(dir, "Bundle", testId));
    ASSERT_TRUE(RunningInstances::terminate(child.pid()));
    EXPECT_EQ(child.reap(), SIGTERM);
    // Never a group or every process.
    EXPECT_FALSE(RunningInstances::terminate(0));
    EXPECT_FALSE(RunningInstances::terminate(-1));
}

// The tests of the program run in the sandbox: a copy the user runs outside it (another HOME,
// another network, the same user) is not an instance there, so the programs under test never
// defer to it, and two test runs side by side do not see each other's.
TEST(RunningInstancesTest, InsideTheSandboxAnInstanceOutsideIsNotSeen) {
    test::TempDir dir;
    Child users(makeBundle(dir, "Users Own", testId));
    ASSERT_TRUE(test::eventually([&] { return listed(users.pid()).has_value(); }));

    const pid_t sandboxed = ::fork();
    ASSERT_GE(sandboxed, 0);
    if (sandboxed == 0) {
        std::string reason;
        if (!test::Sandbox::enter({}, &reason)) ::_exit(2);
        const bool onlyOwn = [&] {
            Child own(makeBundle(dir, "Tests Own", testId));
            // Its own instance shows (the user's never does).
            return test::eventually([&] {
                const auto seen = RunningInstances::others(testId, ::getpid());
                return !seen.empty() && std::all_of(seen.begin(), seen.end(), [&](const auto& i) {
                    return i.bundle == dir / "Tests Own";
                });
            });
        }();
        ::_exit(onlyOwn ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(sandboxed, &status, 0), sandboxed);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2) << "no sandbox here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the sandboxed test saw the instance outside";
    EXPECT_TRUE(listed(users.pid()).has_value());
}

// A /proc of the test's making, for what real processes cannot easily show.
TEST(RunningInstancesTest, ReadsStateAndOwnerFromProc) {
    test::TempDir dir;
    auto bundle = dir / "Odd (name) Z";
    dir.write("Odd (name) Z/share/quillmeter/Info.json",
              std::string(R"({"CFBundleIdentifier":")") + testId + R"("})");
    const std::string lock = std::string("/run/user/1/") + testId + ".showStatus.lock";
    const std::string held =
        "pos:\t0\nflags:\t02100002\nmnt_id:\t28\nino:\t77\n"
        "lock:\t1: FLOCK  ADVISORY  WRITE 10 fe:00:77 0 EOF\n";
    auto process = [&](const std::string& pid, const std::string& exe, const std::string& stat,
                       std::string lockFile = {}, std::string info = {}) {
        dir.write("proc/" + pid + "/stat", stat);
        std::filesystem::create_directory_symlink(exe, dir / "proc" / pid / "exe");
        if (lockFile.empty()) lockFile = lock;
        if (info.empty()) info = held;
        std::filesystem::create_directories(dir / "proc" / pid / "fd");
        std::filesystem::create_symlink("/dev/null", dir / "proc" / pid / "fd" / "0");
        std::filesystem::create_symlink(lockFile, dir / "proc" / pid / "fd" / "7");
        dir.write("proc/" + pid + "/fdinfo/0", "pos:\t0\n");
        dir.write("proc/" + pid + "/fdinfo/7", info);
    };
    std::string exe = (bundle / "bin" / "quillmeter").string();
    // Fields after the name: state, ppid, pgrp, session, tty, tpgid, flags (4: exiting), ...
    process("10", exe, "10 (quill (meter) Z) S 1 10 10 0 -1 4194560 0");
    process("11", exe, "11 (quillmeter) Z 1 11 11 0 -1 4194316 0");
    process("12", exe, "12 (quillmeter) X 1 12 12 0 -1 4194316 0");
    process("13", exe + "-old", "13 (quillmeter) S 1 13 13 0 -1 4194560 0");
    process("14", exe + " (deleted)", "14 (quillmeter) R 1 14 14 0 -1 4194560 0");
    process("15", exe, "15 (quillmeter) S 1 15");  // cut short
    process("self", exe, "16 (quillmeter) S 1 16 16 0 -1 4194560 0");
    process("17", exe, "17 (quillmeter) S 1 17 17 0 -1 4194560 0");
    process("18", exe, "18 (quillmeter) R 1 18 18 0 -1 4194564 0");
    // Commands: the lock file open but not locked, another file locked.
    process("19", exe, "19 (quillmeter) S 1 19 19 0 -1 4194560 0", lock, "pos:\t0\n");
    process("20", exe, "20 (quillmeter) S 1 20 20 0 -1 4194560 0", "/run/user/1/other.lock");
    if (::getuid() == 0) {
        // Another user's process.
        ASSERT_EQ(::chown((dir / "proc" / "17").c_str(), 4242, 4242), 0);
    } else {
        std::filesystem::remove_all(dir / "proc" / "17");
    }

    std::vector<pid_t> pids;
    for (const auto& instance : RunningInstances::others(testId, 1, dir / "proc")) {
        EXPECT_EQ(instance.bundle, bundle);
        pids.push_back(instance.pid);
    }
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<pid_t>{10, 14}));
    EXPECT_TRUE(RunningInstances::others("org.example.other", 1, dir / "proc").empty());
    EXPECT_TRUE(RunningInstances::others(testId, 1, dir / "missing").empty());
}

}  // namespace
}  // namespace quillmeter
