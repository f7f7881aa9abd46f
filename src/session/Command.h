#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quillmeter {

// Running a helper program to its end: systemctl, the desktop's opener. The child has its
// standard streams on /dev/null and this process's environment, with some variables
// replaced. Blocks the calling thread until the child ends or is killed.
class Command {
  public:
    // Runs `argv` (argv[0] looked up on PATH) with the "NAME=value" entries of `environment` in
    // place of this process's own, and waits for it, killing it after `timeout`: its exit
    // status (128 plus the signal when it was killed), or none when the program is not there
    // or could not start.
    static std::optional<int> run(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& environment,
                                  std::chrono::milliseconds timeout);
};

}  // namespace quillmeter
