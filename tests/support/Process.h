#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillmeter::test {

// A program a test starts and leaves running in the background: its own arguments, exactly
// the environment given, standard input from a file and standard output and error into one
// log. Killed with SIGKILL when it still runs at the end.
class Process {
  public:
    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    // `argv[0]` is a path. False when it could not be started.
    bool start(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& environment,
               const std::filesystem::path& input, const std::filesystem::path& log);
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

    // Sends `signal` and waits for the exit; the exit status, or none if it did not exit
    // normally within `wait`.
    std::optional<int> stop(int signal, std::chrono::seconds wait = std::chrono::seconds(20));
    // Waits for a process that ends by itself.
    std::optional<int> wait(std::chrono::seconds wait = std::chrono::seconds(20));

  private:
    pid_t pid_ = -1;
};

}  // namespace quillmeter::test
