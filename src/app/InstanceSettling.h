#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "session/RunningInstances.h"

namespace quillmeter {

class SerialQueue;

// Settles which of several running copies of the program runs (see Instance::decide), before
// this one touches anything: it waits a little for copies that are quitting, then runs, steps
// aside for the copy that is authoritative (asking it to show its status window), or ends the
// quarantined copies and runs once they are gone.
//
// Executor: made, called and destroyed on `main`, where the waits run in steps on its timer
// and `done` runs. Destroying it drops a settling in progress.
class InstanceSettling {
  public:
    enum class Outcome {
        run,             // no other copy: this one runs
        runAfterEnding,  // the quarantined copies ended: this one runs and shows its status
        stepAside,       // another copy runs: this one ends, touching nothing
    };

    struct Host {
        // The other running copies of this program.
        std::function<std::vector<RunningInstance>()> others;
        // The polite request to end one.
        std::function<bool(pid_t)> terminate;
        // Asks the running copy to show its status window.
        std::function<void()> showOther;
    };

    // `me` is this copy's bundle folder.
    InstanceSettling(SerialQueue& main, std::filesystem::path me, Host host);
    ~InstanceSettling();
    InstanceSettling(const InstanceSettling&) = delete;
    InstanceSettling& operator=(const InstanceSettling&) = delete;

    void settle(std::function<void(Outcome)> done);

  private:
    // Waits up to `seconds`, in half-second steps, until no other copy runs.
    void waitForOthers(int seconds, std::function<void()> done, int pass = 0);

    SerialQueue& main_;
    std::filesystem::path me_;
    Host host_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quillmeter
