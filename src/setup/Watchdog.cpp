#include "setup/Watchdog.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "session/DetachedProcess.h"

namespace quillmeter {
namespace {

// Waits up to `milliseconds` for `pid` to end; true once it has been reaped (or is not
// ours to reap).
bool reap(pid_t pid, int milliseconds) {
    for (int waited = 0;; waited += 10) {
        pid_t done = ::waitpid(pid, nullptr, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) return true;
        if (waited >= milliseconds) return false;
        timespec pause{0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

}  // namespace

std::string Watchdog::script(int thresholdSeconds) {
    return "started=$(date +%s)\n"
           "while kill -0 \"$1\" 2>/dev/null; do sleep 1; done\n"
           "if [ $(( $(date +%s) - started )) -ge " +
           std::to_string(thresholdSeconds) +
           " ]; then setsid -f \"$2/bin/quillmeter\"; else \"$2/bin/quillmeter\" " +
           std::string(restoreFlag) + "; fi";
}

std::vector<std::string> Watchdog::arguments(pid_t application, const std::filesystem::path& bundle,
                                             int thresholdSeconds) {
    return {"-c", script(thresholdSeconds), "quillmeter-watchdog", std::to_string(application),
            bundle.string()};
}

bool Watchdog::isRestoreRun(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && restoreFlag == argv[i]) return true;
    }
    return false;
}

void Watchdog::start() {
    start(::getpid());
}

void Watchdog::start(pid_t application) {
    auto child = DetachedProcess::start("/bin/sh", arguments(application, bundle_, threshold_));
    process_.reset();
    if (child) process_ = *child;
}

void Watchdog::stop() {
    if (!process_) return;
    const pid_t pid = *process_;
    process_.reset();
    // The whole group: the shell and the `sleep` it may be waiting on.
    ::kill(-pid, SIGTERM);
    ::kill(pid, SIGTERM);
    if (!reap(pid, 2000)) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        reap(pid, 2000);
    }
}

}  // namespace quillmeter
