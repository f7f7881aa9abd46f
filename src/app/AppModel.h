#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/WebClient.h"
#include "platform/Bundle.h"
#include "platform/Cancellation.h"
#include "platform/Defaults.h"
#include "platform/Directories.h"
#include "platform/Settings.h"
#include "setup/AgentSetup.h"
#include "setup/Watchdog.h"
#include "update/Updater.h"

namespace quillmeter {

class AttestationService;
class ConsentPrompt;
class Relay;
class SerialQueue;
class Signer;

// The one central object of the running application. It owns the Signer and, once booted,
// the Relay; it runs the boot that brings the system up in a fixed order; it holds every
// piece of state the user sees as fields that observers are told about after each change;
// and it carries out the user's switches.
//
// Everything here is confined to the main executor (`main`): fields are read and written
// there, and the signer's completions are posted back to it.
class AppModel {
  public:
    // The program's executors, made at the top and kept for the whole life of the process:
    // the model's own (`main`), and those it lends to the relay and the signer.
    struct Queues {
        SerialQueue& main;
        SerialQueue& relay;
        SerialQueue& signer;
    };

    // What the model is wired with: the real services in the program, fakes in tests.
    struct Services {
        Settings settings;
        Directories directories;
        Bundle bundle{std::filesystem::path()};
        std::shared_ptr<AttestationService> attestation;
        // The first-run question; none where it cannot be asked.
        ConsentPrompt* consent = nullptr;
        // Proxy and certificate variables of the environment Quillmeter was started with.
        AgentSetup::Environment launchEnvironment;
        // Seconds a process must have run for the watchdog to relaunch it after a crash.
        int watchdogThreshold = Watchdog::threshold;
        // The HTTPS client of the update checks (tests point it at their own server).
        WebClient::Options web;
        // Asks the program to quit in order once an update is installed. None: SIGTERM to
        // this process, which the program answers with its orderly quit.
        std::function<void()> terminate;
    };

    // How long the install of a staged update waits for a quiet relay, in steps.
    static constexpr int updateQuietSteps = 120;
    static constexpr std::chrono::seconds updateQuietStep{5};

    AppModel(Queues queues, Services services);
    ~AppModel();
    AppModel(const AppModel&) = delete;
    AppModel& operator=(const AppModel&) = delete;

    // Starts the boot on the main executor and returns.
    void boot();

    // The user's switches. Their outcome is in the fields.
    void setClaude(bool on);
    void setCodex(bool on);

    // One update attempt: stages a newer build when one is offered (off the main executor),
    // waits until the relay is idle (at most `updateQuietSteps` steps), installs it and quits.
    // Calls `done` on the main executor when the attempt ends without an install; after an
    // install the program is quitting and `done` is not called. Never two at a time: the
    // caller awaits `done` before the next attempt. Outcome in `updateNote` and the log.
    void update(std::function<void()> done);

    // The orderly quit: the watchdog is stopped, then both agents are restored.
    void willTerminate();

    // Called after every change of an observed field.
    void observe(std::function<void()> observer) { observers_.push_back(std::move(observer)); }

    // Observed fields.
    bool ready() const { return ready_; }
    const std::string& status() const { return status_; }
    std::int64_t records() const { return records_; }
    bool claudeOn() const { return claudeOn_; }
    bool codexOn() const { return codexOn_; }
    // Absent, "updating to build N" or "update didn't install, will try again in an hour".
    const std::optional<std::string>& updateNote() const { return updateNote_; }

    // Plain fields.
    bool codexAvailable() const { return codexAvailable_; }
    const std::optional<std::string>& certificateError() const { return certificateError_; }
    Signer& signer() { return *signer_; }
    // The started relay; null before boot step 7 or when it could not be created.
    Relay* relay() { return relay_.get(); }

    // "relay on 127.0.0.1:7777".
    static std::string relayStatus();

  private:
    void afterSignerStart(Result<void> started);
    void bootFailed(const Error& error);
    // Switches both agents off, back to their own configuration.
    void restoreAgents();
    void firstRunConsent();
    void applySwitches();
    void pollRecordCount();
    void changed();
    void afterStage(Result<std::optional<Updater::Staged>> staged, std::function<void()> done);
    void installWhenQuiet(Updater::Staged staged, int stepsLeft, std::function<void()> done);
    // Logs a failed attempt and sets the note it calls for.
    void updateFailed(const Error& error);
    void setUpdateNote(std::optional<std::string> note);

    Queues queues_;
    SerialQueue& main_;
    Services services_;
    Defaults defaults_;
    AgentSetup setup_;
    Watchdog watchdog_;
    std::unique_ptr<Signer> signer_;
    std::shared_ptr<Relay> relay_;

    bool ready_ = false;
    std::string status_ = "starting";
    std::int64_t records_ = 0;
    bool claudeOn_ = false;
    bool codexOn_ = false;
    bool codexAvailable_ = false;
    std::optional<std::string> certificateError_;
    std::optional<std::string> updateNote_;
    std::vector<std::function<void()>> observers_;
    WebClient web_;
    // The running stage of an update attempt, and what ends its transfers when the model goes.
    Cancellation updateCancel_;
    std::thread updateWorker_;
    // Set by the destructor so that loops still queued on the main executor stop.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quillmeter
