#include "support/Sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "platform/Settings.h"

namespace quillmeter::test {
namespace {

bool writeFile(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

bool loopbackUp() {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    return ok;
}

// Waits for `pid` and gives its end as an exit status: its own, or 128 + the signal.
int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 127;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// After unshare(CLONE_NEWPID): the calling process stays where it was and its first child is
// the namespace's init. Three processes then: this one outside, which only waits and ends with
// the test's status; the init, which mounts a /proc of the namespace and reaps the programs
// the test leaves behind (orphans are reparented to it); and the test itself, which returns
// from here and goes on with the tests. When the init ends, the kernel kills everything left in
// the namespace, and the init ends when the process outside does.
bool runInNewProcessNamespace(const std::function<bool(const char*)>& failed) {
    std::fflush(nullptr);
    const pid_t init = ::fork();
    if (init < 0) return failed("fork the namespace's init");
    if (init > 0) ::_exit(waitFor(init));

    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        std::fprintf(stderr, "sandbox: mount /proc: %s\n", std::strerror(errno));
        ::_exit(125);
    }
    const pid_t test = ::fork();
    if (test < 0) ::_exit(126);
    if (test == 0) return true;
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(-1, &status, 0);
        if (ended < 0 && errno == EINTR) continue;
        if (ended < 0) ::_exit(127);
        if (ended == test) {
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
    }
}

}  // namespace

bool Sandbox::enter(const std::vector<std::string>& hosts, std::string* reason) {
    std::function<bool(const char*)> failed = [&](const char* step) {
        if (reason) *reason = std::string(step) + ": " + std::strerror(errno);
        return false;
    };
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (uid == 0) {
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID) != 0) return failed("unshare");
    } else {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID) != 0)
            return failed("unshare (user namespace)");
        writeFile("/proc/self/setgroups", "deny");
        if (!writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
            !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
            return failed("uid_map");
        }
    }
    // Mounts made here must not leak back to the machine.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed("mount private");
    if (!loopbackUp()) return failed("loopback up");

    std::string hostsFile = "/tmp/quillmeter-hosts-" + std::to_string(::getpid());
    {
        std::ofstream out(hostsFile, std::ios::trunc);
        out << "127.0.0.1\tlocalhost";
        for (const auto& h : hosts) out << ' ' << h;
        out << "\n::1\tlocalhost ip6-localhost ip6-loopback\n";
        if (!out) return failed("hosts file");
    }
    if (::mount(hostsFile.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        ::unlink(hostsFile.c_str());
        return failed("bind /etc/hosts");
    }
    // The bind mount keeps the file's content; its name is no longer needed.
    ::unlink(hostsFile.c_str());
    return runInNewProcessNamespace(failed);
}

bool Sandbox::trustOnly(const std::string& pem, std::string* reason) {
    // Every sandboxed test has the same process number in its own namespace: the file's name
    // is made unique instead.
    char name[] = "/tmp/quillmeter-roots-XXXXXX";
    const int fd = ::mkstemp(name);
    const std::string file = name;
    const bool written =
        fd >= 0 && ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
    if (fd >= 0) ::close(fd);
    if (!written) {
        *reason = "write " + file;
        if (fd >= 0) ::unlink(name);
        return false;
    }
    // A bundle of an earlier test of this process is taken away first: its file is gone, and
    // nothing can be mounted over a deleted file.
    static bool replaced = false;
    const char* bundle = "/etc/ssl/certs/ca-certificates.crt";
    if (replaced) ::umount2(bundle, MNT_DETACH);
    const bool mounted = ::mount(file.c_str(), bundle, nullptr, MS_BIND, nullptr) == 0;
    if (!mounted) *reason = std::string("bind the certificate bundle: ") + std::strerror(errno);
    replaced = replaced || mounted;
    ::unlink(file.c_str());
    return mounted;
}

namespace {

std::string& sandboxProblem() {
    static std::string problem = "not entered";
    return problem;
}

class SandboxEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        std::string reason;
        const Settings s = Settings::compiled(std::filesystem::path());
        if (Sandbox::enter(
                {s.claudeHost, s.chatgptHost, s.githubWebHost, s.githubAPIHost, s.publishHost},
                &reason)) {
            sandboxProblem().clear();
        } else {
            sandboxProblem() = reason.empty() ? "unknown" : reason;
        }
    }
};

}  // namespace

bool Sandbox::registerForAllTests() {
    // Several files of one test program may ask; the sandbox is entered once.
    static const bool registered = [] {
        ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);
        return true;
    }();
    return registered;
}

const std::string& Sandbox::problem() {
    return sandboxProblem();
}

}  // namespace quillmeter::test
