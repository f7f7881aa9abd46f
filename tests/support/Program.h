#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/Process.h"

namespace quillmeter::test {

// The real program, run from a bundle of its own for one test: bin/quillmeter (a link to, or
// copy of, the freshly built executable) with share/quillmeter beside it, so the test chooses
// the resources (the trusted anchors) as an installation would. Started with a clean
// environment of the test's choosing, its standard output and error going to one file.
class Program {
  public:
    // Lays out the bundle in `root`: the built executable and its Info.json. The test adds
    // anchors to `resources()`.
    explicit Program(std::filesystem::path root);

    std::filesystem::path resources() const { return root_ / "share" / "quillmeter"; }
    std::filesystem::path executable() const { return root_ / "bin" / "quillmeter"; }

    // Standard input of the next start: this file instead of /dev/null.
    void input(std::filesystem::path file) { input_ = std::move(file); }

    // Starts bin/quillmeter with `arguments` and exactly `environment`.
    bool start(const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& environment);
    pid_t pid() const { return process_.pid(); }

    // Sends `signal` and waits for the exit; the exit status, or none if it did not exit
    // normally within `wait`.
    std::optional<int> stop(int signal, std::chrono::seconds wait = std::chrono::seconds(20)) {
        return process_.stop(signal, wait);
    }
    // Waits for a process that ends by itself.
    std::optional<int> wait(std::chrono::seconds wait = std::chrono::seconds(20)) {
        return process_.wait(wait);
    }

    // What the program printed so far.
    std::string output() const;

  private:
    // Beside the bundle, not in it: the bundle holds the program's own files alone.
    std::filesystem::path outputFile() const {
        return root_.parent_path() / (root_.filename().string() + ".output.txt");
    }

    std::filesystem::path root_;
    std::filesystem::path input_ = "/dev/null";
    Process process_;
};

// Runs another program to its end, with this process's environment and no standard input.
// `argv[0]` is a path, or a name looked up on PATH; the arguments reach it as they are, with
// no shell in between. Gives its exit status, or none when it could not be started or did not
// exit normally; `output` receives what it wrote to standard output and error.
std::optional<int> run(const std::vector<std::string>& argv, std::string& output);

// Polls `condition` every 20 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace quillmeter::test
