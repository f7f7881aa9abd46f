#include "support/SoftwareTPM.h"

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

namespace quillmeter::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSwtpm = "/usr/bin/swtpm";
constexpr const char* kSetup = "/usr/bin/swtpm_setup";
constexpr const char* kLocalCA = "/usr/bin/swtpm_localca";

// Made once per build tree, shared by every test and every suite of that build.
fs::path manufacturedRoot() {
    return fs::path(QUILLMETER_TEST_BUNDLE) / "tests" / "swtpm";
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
}

// Manufactures the state once: a build tree's tests share it, each copying it before use.
// Several test programs may start at the same moment, so the first takes a lock and the
// others wait for it; a finished state is marked by the file "done".
bool manufacture(std::string* reason) {
    const fs::path root = manufacturedRoot();
    std::error_code ec;
    fs::create_directories(root, ec);
    const fs::path lockPath = root / "lock";
    int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        *reason = lockPath.string() + ": " + std::strerror(errno);
        if (lock >= 0) ::close(lock);
        return false;
    }
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{lock};
    if (fs::exists(root / "done")) return true;

    const fs::path state = root / "state";
    const fs::path ca = root / "ca";
    fs::remove_all(state, ec);
    fs::remove_all(ca, ec);
    fs::create_directories(state, ec);
    fs::create_directories(ca, ec);
    writeFile(root / "swtpm_setup.conf",
              "create_certs_tool = " + std::string(kLocalCA) + "\n" +
                  "create_certs_tool_config = " + (root / "swtpm-localca.conf").string() + "\n" +
                  "create_certs_tool_options = " + (root / "swtpm-localca.options").string() +
                  "\nactive_pcr_banks = sha256\n");
    writeFile(root / "swtpm-localca.conf",
              "statedir = " + ca.string() + "\nsigningkey = " + (ca / "signkey.pem").string() +
                  "\nissuercert = " + (ca / "issuercert.pem").string() +
                  "\ncertserial = " + (ca / "certserial").string() + "\n");
    writeFile(root / "swtpm-localca.options",
              "--platform-manufacturer Quillmeter\n--platform-version 2.1\n"
              "--platform-model test\n");

    Process setup;
    const fs::path log = root / "setup.log";
    bool started =
        setup.start({kSetup, "--tpm2", "--tpmstate", state.string(), "--create-ek-cert",
                     "--create-platform-cert", "--lock-nvram", "--config",
                     (root / "swtpm_setup.conf").string(), "--overwrite"},
                    {{"PATH", "/usr/bin:/bin"}, {"HOME", root.string()}}, "/dev/null", log);
    auto status = started ? setup.wait(std::chrono::seconds(60)) : std::nullopt;
    if (!status || *status != 0) {
        std::ifstream in(log);
        *reason = "swtpm_setup failed: " + std::string(std::istreambuf_iterator<char>(in), {});
        return false;
    }
    writeFile(root / "done", "");
    return true;
}

bool connectable(const fs::path& socketPath) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

SoftwareTPM::SoftwareTPM(fs::path dir) : dir_(std::move(dir)) {}

std::string SoftwareTPM::missing() {
    for (const char* tool : {kSwtpm, kSetup, kLocalCA}) {
        if (::access(tool, X_OK) != 0) {
            return std::string(tool) + " is not installed (scripts/install-deps installs it)";
        }
    }
    return {};
}

fs::path SoftwareTPM::authorityCertificate() {
    return manufacturedRoot() / "ca" / "issuercert.pem";
}

std::string SoftwareTPM::tcti() const {
    return "swtpm:path=" + (dir_ / "tpm.sock").string();
}

bool SoftwareTPM::start(std::string* reason) {
    if (auto why = missing(); !why.empty()) {
        *reason = why;
        return false;
    }
    const fs::path state = dir_ / "state";
    std::error_code ec;
    if (!fs::exists(state)) {
        if (!manufacture(reason)) return false;
        fs::copy(manufacturedRoot() / "state", state, fs::copy_options::recursive, ec);
        if (ec) {
            *reason = "copying the TPM state: " + ec.message();
            return false;
        }
    }
    const fs::path socketPath = dir_ / "tpm.sock";
    fs::remove(socketPath, ec);
    fs::remove(dir_ / "tpm.sock.ctrl", ec);
    // The TSS expects the control socket beside the server's, named "<path>.ctrl".
    if (!process_.start({kSwtpm, "socket", "--tpm2", "--tpmstate", "dir=" + state.string(),
                         "--server", "type=unixio,path=" + socketPath.string(), "--ctrl",
                         "type=unixio,path=" + socketPath.string() + ".ctrl", "--flags",
                         "not-need-init,startup-clear"},
                        {{"PATH", "/usr/bin:/bin"}}, "/dev/null", dir_ / "swtpm.log")) {
        *reason = "swtpm could not be started";
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (connectable(socketPath) && connectable(socketPath.string() + ".ctrl")) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    *reason = "swtpm does not answer on " + socketPath.string();
    return false;
}

void SoftwareTPM::stop() {
    if (process_.running()) process_.stop(SIGTERM);
}

void SoftwareTPM::kill() {
    if (process_.running()) process_.stop(SIGKILL);
}

}  // namespace quillmeter::test
