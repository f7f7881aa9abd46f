#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/Controls.h"
#include "app/Requirement.h"
#include "http/WebClient.h"
#include "platform/Bundle.h"
#include "platform/Cancellation.h"
#include "platform/Directories.h"
#include "platform/Settings.h"
#include "publish/Publisher.h"
#include "session/Defaults.h"
#include "session/LoginItem.h"
#include "session/RunningInstances.h"
#include "setup/AgentSetup.h"
#include "setup/Watchdog.h"
#include "update/Updater.h"

namespace quillmeter {

class AttestationService;
class ConsentPrompt;
class Presenter;
class Relay;
class SerialQueue;
class Signer;
class StatusChannel;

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
    // the model's own (`main`), those it lends to the relay and the signer, and one for work
    // that blocks on the network (publishing, update downloads).
    struct Queues {
        SerialQueue& main;
        SerialQueue& relay;
        SerialQueue& signer;
        SerialQueue& background;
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
        // The status window, dialogs and clipboard; none shows nothing and asks nothing.
        Presenter* presenter = nullptr;
        // The program's own HTTPS requests (publishing, sign-in, updates).
        const WebClient* web = nullptr;
        // This process, and the other running instances of this bundle identifier with the
        // polite request to end one (none: the real ones from /proc and SIGTERM).
        pid_t pid = ::getpid();
        std::function<std::vector<RunningInstance>()> others;
        std::function<bool(pid_t)> terminate;
        // Ends the process at once with status 0 and nothing restored: a second instance
        // stepping aside has touched nothing. None: the process's exit.
        std::function<void()> exit;
        // Between two passes of the publishing and update loop.
        std::chrono::seconds publishInterval{3600};
        // Asks the program to quit in order once an update is installed. None: SIGTERM to
        // this process, which the program answers with its orderly quit.
        std::function<void()> quit;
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
    void setLoginItem(bool on);

    // Publishes the summary now; `published` tells how it went. `done` runs afterwards.
    void publish(std::function<void()> done = {});
    // Asks whether to connect GitHub, then signs in, shows the code to enter, and publishes.
    // Ignored while a sign-in runs.
    void connect();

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
    bool loginItem() const { return loginItem_; }
    const std::string& published() const { return published_; }
    const std::optional<std::string>& page() const { return page_; }
    const std::optional<Requirement>& requirement() const { return requirement_; }
    // Absent, "updating to build N" or "update didn't install, will try again in an hour".
    const std::optional<std::string>& updateNote() const { return updateNote_; }

    // Plain fields.
    bool settled() const { return settled_; }
    const std::optional<std::filesystem::file_time_type>& publishedSummary() const {
        return publishedSummary_;
    }
    bool codexAvailable() const { return codexAvailable_; }
    const std::optional<std::string>& certificateError() const { return certificateError_; }
    Signer& signer() { return *signer_; }
    const Directories& directories() const { return services_.directories; }
    const Settings& settings() const { return services_.settings; }
    // The started relay; null before boot step 7 or when it could not be created.
    Relay* relay() { return relay_.get(); }

    // "relay on 127.0.0.1:7777".
    static std::string relayStatus();

    // What the menu and the status window are made from.
    Controls::State controlsState() const;
    // What the status window shows, as lines of text for a terminal.
    std::string statusText() const;

  private:
    void settleInstances(std::function<void(bool)> done);
    void waitForOthers(int seconds, std::function<void()> done, int pass = 0);
    std::vector<RunningInstance> others() const;
    void afterSettling();
    std::filesystem::path statusChannelPath() const;
    void showStatus();
    void cantRun();
    void updateLoop();
    void afterSignerStart(Result<void> started);
    void bootFailed(const Error& error);
    // Switches both agents off, back to their own configuration.
    void restoreAgents();
    void firstRunConsent();
    void applySwitches();
    void pollRecordCount();
    // Reads today's totals again when the day or the summary file changed; true if they did.
    bool refreshToday();
    void publishHourly();
    void publishPass();
    // One self-update attempt; `done` runs afterwards.
    void updateStep(std::function<void()> done);
    std::optional<std::filesystem::file_time_type> summaryDate() const;
    const WebClient& web() const;
    Publisher::Context publisherContext() const;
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
    LoginItem loginItemFile_;
    std::unique_ptr<Signer> signer_;
    std::shared_ptr<Relay> relay_;
    std::unique_ptr<StatusChannel> statusChannel_;
    // Ends the publisher's transfers and waits when the model goes away; shared with work
    // that may outlive it on the background queue.
    std::shared_ptr<Cancellation> stopping_ = std::make_shared<Cancellation>();
    // The running sign-in's thread.
    std::jthread connecting_;

    bool ready_ = false;
    bool settled_ = false;
    std::string status_ = "starting";
    std::int64_t records_ = 0;
    bool claudeOn_ = false;
    bool codexOn_ = false;
    bool loginItem_ = false;
    std::string published_;
    std::optional<std::string> page_;
    std::optional<Requirement> requirement_;
    std::optional<std::filesystem::file_time_type> publishedSummary_;
    // Today's totals per model, read again when the summary file changes.
    std::vector<std::string> today_;
    std::string todayKey_;
    std::optional<std::filesystem::file_time_type> todaySummary_;
    bool codexAvailable_ = false;
    std::optional<std::string> certificateError_;
    std::optional<std::string> updateNote_;
    std::vector<std::function<void()>> observers_;
    // The client of the program's own requests when the services bring none.
    std::unique_ptr<WebClient> ownWeb_;
    // The running stage of an update attempt, and what ends its transfers when the model goes.
    Cancellation updateCancel_;
    std::thread updateWorker_;
    // Set by the destructor so that loops still queued on the main executor stop.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quillmeter
