#include "session/RunningInstances.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "platform/Bundle.h"
#include "platform/Files.h"
#include "session/StatusChannel.h"

namespace quillmeter {
namespace {

std::optional<pid_t> pidOf(const std::string& name) {
    if (name.empty() || name.size() > 9) return std::nullopt;
    pid_t pid = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

// Whether /proc/PID/stat shows a process that is alive and not on its way out. The command
// name is in parentheses and may itself hold spaces and parentheses, so the last ')' ends it;
// the state letter follows, and the sixth field after it holds the kernel's flags.
bool alive(const std::filesystem::path& dir) {
    auto stat = Files::read(dir / "stat");
    if (!stat) return false;
    std::size_t close = stat->rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(stat->substr(close + 1));
    char state = 0;
    long long skipped = 0;
    unsigned long long flags = 0;
    fields >> state;
    for (int i = 0; i < 5; ++i) fields >> skipped;  // ppid, pgrp, session, tty, tpgid
    fields >> flags;
    if (!fields) return false;
    constexpr unsigned long long exiting = 0x4;  // PF_EXITING: in exit, not yet a zombie
    return state != 'Z' && state != 'X' && state != 'x' && (flags & exiting) == 0;
}

// Whether the process of `dir` holds the status channel's lock (StatusChannel: an exclusive
// flock on "<bundleId>.showStatus.lock", taken while it listens): an open descriptor of a file
// of that name whose fdinfo shows the lock. Only the long-running program listens; a command
// of the same executable (connect, report, a restore run) never does.
bool holdsStatusLock(const std::filesystem::path& dir, const std::string& lockName) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir / "fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code linkError;
        const std::filesystem::path target = std::filesystem::read_symlink(it->path(), linkError);
        if (linkError || target.filename() != lockName) continue;
        auto info = Files::read(dir / "fdinfo" / it->path().filename(), 64 * 1024);
        if (!info) continue;
        std::istringstream lines(*info);
        for (std::string line; std::getline(lines, line);) {
            // "lock:\t1: FLOCK  ADVISORY  WRITE <pid> <dev>:<inode> 0 EOF"
            if (line.starts_with("lock:") && line.find(" FLOCK ") != std::string::npos &&
                line.find(" WRITE ") != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

std::vector<RunningInstance> RunningInstances::others(std::string_view bundleId, pid_t self,
                                                      const std::filesystem::path& proc) {
    std::vector<RunningInstance> found;
    std::map<std::filesystem::path, bool> sameId;  // bundles already looked at
    const std::string lockName =
        StatusChannel::path(std::filesystem::path(), bundleId).string() + ".lock";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(proc, ec), end; !ec && it != end;
         it.increment(ec)) {
        auto pid = pidOf(it->path().filename().string());
        if (!pid || *pid == self) continue;
        const std::filesystem::path& dir = it->path();
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
        std::error_code linkError;
        std::string exe = std::filesystem::read_symlink(dir / "exe", linkError).string();
        if (linkError) continue;
        constexpr std::string_view deleted = " (deleted)";
        if (exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
        if (!exe.ends_with("/bin/quillmeter")) continue;
        if (!alive(dir)) continue;
        std::filesystem::path bundle = std::filesystem::path(exe).parent_path().parent_path();
        auto known = sameId.find(bundle);
        if (known == sameId.end()) {
            known =
                sameId.emplace(bundle, Bundle(bundle).info("CFBundleIdentifier") == bundleId).first;
        }
        if (known->second && holdsStatusLock(dir, lockName)) found.push_back({*pid, bundle});
    }
    return found;
}

bool RunningInstances::terminate(pid_t pid) {
    // 0 and negative numbers name process groups or every process: never a single instance.
    if (pid <= 0) return false;
    return ::kill(pid, SIGTERM) == 0;
}

}  // namespace quillmeter
