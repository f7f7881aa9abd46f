#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <vector>

namespace quillmeter {

// Another running copy of the program, as the process table shows it.
struct RunningInstance {
    pid_t pid;
    std::filesystem::path bundle;  // empty when unknown
};

// The running copies of the program of this user, found in /proc: processes whose executable
// is bin/quillmeter of a bundle that carries the same bundle identifier and that hold the
// status channel's lock (see StatusChannel), which only the long-running program takes. A
// command of the same executable (connect waiting at its question, report reading a file, a
// restore run) is not an instance: it never makes a start, a relaunch or a restore step aside.
// Stateless; any thread.
class RunningInstances {
  public:
    // This user's live processes other than `self` whose executable is bin/quillmeter of a
    // bundle whose share/quillmeter/Info.json names `bundleId` (CFBundleIdentifier), in /proc
    // order, that hold the lock of a "<bundleId>.showStatus" channel (in whatever runtime
    // directory). An executable replaced or deleted since the process started still counts (its
    // link reads "<path> (deleted)"): the bundle is where it was started from. Zombies and
    // processes that are exiting are left out. `proc` is for tests.
    static std::vector<RunningInstance> others(std::string_view bundleId, pid_t self,
                                               const std::filesystem::path& proc = "/proc");

    // The polite terminate request: SIGTERM. False when it could not be sent (the process is
    // gone or not ours, or `pid` is not a single process).
    static bool terminate(pid_t pid);
};

}  // namespace quillmeter
