#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmeter {

// A small shell process, started beside the application, that waits for the application's
// process to end without its orderly quit (a crash, a forced kill) and then acts so the
// agents do not keep pointing at a proxy that is gone: when the application had run for at
// least the threshold, it starts the bundle's bin/quillmeter again, detached; when it died
// sooner (likely to die again), it runs bin/quillmeter --restore-agents, which switches
// both agents off and exits.
//
// The watchdog runs in a session of its own, with standard streams on /dev/null and no
// other inherited descriptors (in particular not the relay's listening socket, which would
// keep the port taken from the relaunched application). One object per application run,
// used from the main executor. Destroying the object leaves a running watchdog alone: only
// `stop` ends it, which is what an orderly quit calls.
class Watchdog {
  public:
    static constexpr std::string_view restoreFlag = "--restore-agents";
    // Seconds of running after which a death is answered by a relaunch.
    static constexpr int threshold = 60;

    // `bundle` is the root of the application bundle (bin/quillmeter below it).
    explicit Watchdog(std::filesystem::path bundle, int thresholdSeconds = threshold)
        : bundle_(std::move(bundle)), threshold_(thresholdSeconds) {}

    // The script run by /bin/sh -c; $1 is the process to watch, $2 the bundle path.
    static std::string script(int thresholdSeconds = threshold);
    // The arguments of /bin/sh, from "-c" on.
    static std::vector<std::string> arguments(pid_t application,
                                              const std::filesystem::path& bundle,
                                              int thresholdSeconds = threshold);
    // True when the command line holds `restoreFlag`.
    static bool isRestoreRun(int argc, const char* const* argv);

    // Starts watching this process. A launch failure is ignored: the application then
    // runs without a watchdog.
    void start();
    // Starts watching another process (tests).
    void start(pid_t application);
    // Ends the watchdog, if one runs, and forgets it; it then neither relaunches nor
    // restores.
    void stop();

    // The watchdog's process, while there is one.
    std::optional<pid_t> process() const { return process_; }

  private:
    std::filesystem::path bundle_;
    int threshold_;
    std::optional<pid_t> process_;
};

}  // namespace quillmeter
