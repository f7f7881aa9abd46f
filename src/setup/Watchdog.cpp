#include "setup/Watchdog.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace quillmeter {
namespace {

// Runs in the forked child: async-signal-safe calls only. `limit` is computed before fork.
void closeInherited(int lowest, int limit) {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, lowest, ~0U, 0) == 0) return;
#endif
    for (int fd = lowest; fd < limit; ++fd) ::close(fd);
}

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
    // Everything the child needs is prepared before fork: after it, only async-signal-safe
    // calls are allowed.
    const std::vector<std::string> args = arguments(application, bundle_, threshold_);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("/bin/sh"));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    long limit = ::sysconf(_SC_OPEN_MAX);
    if (limit < 0 || limit > 65536) limit = 65536;

    pid_t child = ::fork();
    if (child == 0) {
        // Its own session: a hang-up or interrupt meant for the application's terminal or
        // process group must not end the watchdog too.
        ::setsid();
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        closeInherited(3, static_cast<int>(limit));
        // Ignored signals survive exec; the shell needs its defaults.
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE}) ::signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv("/bin/sh", argv.data());
        ::_exit(127);
    }
    process_.reset();
    if (child > 0) process_ = child;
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
