#include "support/Program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace quillmeter::test {

Program::Program(std::filesystem::path root) : root_(std::move(root)) {
    const std::filesystem::path built = QUILLMETER_TEST_BUNDLE;
    std::filesystem::create_directories(root_ / "bin");
    std::filesystem::create_directories(resources());
    // A second Program over the same folder (a restart from the same place) finds it laid out.
    const auto overwrite = std::filesystem::copy_options::overwrite_existing;
    std::error_code ec;
    if (!std::filesystem::exists(executable())) {
        std::filesystem::create_hard_link(built / "bin" / "quillmeter", executable(), ec);
        if (ec) std::filesystem::copy_file(built / "bin" / "quillmeter", executable(), overwrite);
    }
    // The desktop module, where the build has one, beside it as in the build's own bundle.
    const std::filesystem::path module = std::filesystem::path("lib") / "quillmeter-desktop.so";
    if (std::filesystem::exists(built / module) && !std::filesystem::exists(root_ / module)) {
        std::filesystem::create_directories(root_ / "lib");
        std::filesystem::create_hard_link(built / module, root_ / module, ec);
        if (ec) std::filesystem::copy_file(built / module, root_ / module, overwrite);
    }
    std::filesystem::copy_file(built / "share" / "quillmeter" / "Info.json",
                               resources() / "Info.json", overwrite);
}

bool Program::start(const std::vector<std::string>& arguments,
                    const std::map<std::string, std::string>& environment) {
    std::vector<std::string> argv{executable().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return process_.start(argv, environment, input_, outputFile());
}

std::string Program::output() const {
    std::ifstream in(outputFile(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::optional<int> run(const std::vector<std::string>& argv, std::string& output) {
    output.clear();
    if (argv.empty()) return std::nullopt;
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (auto& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        output = argv[0] + ": " + std::strerror(rc);
        return std::nullopt;
    }

    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

}  // namespace quillmeter::test
