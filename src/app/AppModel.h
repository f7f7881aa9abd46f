#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/InstanceSettling.h"
#include "app/Requirement.h"
#include "http/WebClient.h"
#include "ledger/Signer.h"
#include "platform/Bundle.h"
#include "platform/Cancellation.h"
#include "platform/Directories.h"
#include "platform/Settings.h"
#include "publish/Publishing.h"
#include "session/Defaults.h"
#include "session/LoginItem.h"
#include "session/RunningInstances.h"
#include "setup/AgentSetup.h"
#include "setup/Watchdog.h"
#include "update/SelfUpdate.h"

namespace quillmeter {

class AttestationService;
class ConsentPrompt;
class Presenter;
class Relay;
class SerialQueue;
class StatusChannel;

// The one central object of the running application. It owns the Signer and, once booted,
// the Relay; it runs the boot that brings the system up in a fixed order; it holds the state
// the user sees (AppState), changed in one place and handed to observers as a copy; and it
// carries out the user's switches. The workflows are their own types, which the model wires
// and owns: instance settling, publishing with the sign-in, and the self-update.
//
// Everything here is confined to the main executor (`main`): the state is read and written
// there, and the signer's and the workflows' outcomes are posted back to it. Nothing waits on
// the user there: questions report their answer through a completion.
class AppModel {
  public:
    // The program's executors, made at the top and kept for the whole life of the process:
    // the model's own (`main`), those it lends to the relay and the signer, and one for work
    // that blocks on the network (publishing).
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
        // Which key that is and why, as `quillmeter status` shows it ("TPM", "software (…)").
        std::string deviceKey;
        // The first-run question; none where it cannot be asked.
        ConsentPrompt* consent = nullptr;
        // Proxy and certificate variables of the environment Quillmeter was started with.
        AgentSetup::Environment launchEnvironment;
        // Seconds a process must have run for the watchdog to relaunch it after a crash.
        int watchdogThreshold = Watchdog::threshold;
        // The status window, dialogs and clipboard; none shows nothing and asks nothing.
        Presenter* presenter = nullptr;
        // The program's own HTTPS requests (publishing, sign-in, updates). It must outlive
        // the model. None: the model makes its own.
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
        // Between two refreshes of the counts shown, besides the one after each summary.
        std::chrono::milliseconds countsInterval{2000};
        // Asks the program to quit in order once an update is installed. None: SIGTERM to
        // this process, which the program answers with its orderly quit.
        std::function<void()> quit;
    };

    AppModel(Queues queues, Services services);
    ~AppModel();
    AppModel(const AppModel&) = delete;
    AppModel& operator=(const AppModel&) = delete;

    // Starts the boot on the main executor and returns.
    void boot();

    // The user's switches. Their outcome is in the state.
    void setClaude(bool on);
    void setCodex(bool on);
    void setLoginItem(bool on);

    // Publishes the summary now; `published` tells how it went. `done` runs afterwards.
    void publish(std::function<void()> done = {});
    // Asks whether to connect GitHub, then signs in, shows the code to enter, and publishes.
    // Ignored while the question is open or a sign-in runs.
    void connect();

    // The orderly quit: the watchdog is stopped, then both agents are restored. An answer to
    // the first-run question that comes later switches nothing on.
    void willTerminate();

    // Called on the main executor with a copy of the state after every change of it.
    void observe(std::function<void(AppState)> observer) {
        observers_.push_back(std::move(observer));
    }

    // What the user sees; main executor only.
    const AppState& state() const { return state_; }

    // Plain fields.
    bool settled() const { return settled_; }
    const std::optional<std::string>& certificateError() const { return certificateError_; }
    Signer& signer() { return *signer_; }
    const Directories& directories() const { return services_.directories; }
    const Settings& settings() const { return services_.settings; }
    // The started relay; null before boot step 7 or when it could not be created.
    Relay* relay() { return relay_.get(); }

    // "relay on 127.0.0.1:7777".
    static std::string relayStatus();

    // What the status window shows, as lines of text for a terminal.
    static std::string statusText(const AppState& state);

  private:
    std::filesystem::path statusChannelPath() const;
    void showStatus();
    void afterSettling();
    void cantRun();
    void updateLoop();
    void afterSignerStart(Result<void> started);
    void bootFailed(const Error& error);
    // Switches both agents off, back to their own configuration.
    void restoreAgents();
    void firstRunConsent();
    void afterConsent(bool agreed);
    void applySwitches();
    void startPublishing();
    // Asks the publishing server to vouch for a TPM device key that no server vouched for
    // yet (on `background`), then runs `next` on main.
    void vouchForTPM(std::function<void()> next);
    void pollRecordCount();
    void countsChanged();
    // Takes the signer's snapshot into the state, then runs `then` on main.
    void refreshCounts(std::function<void()> then);
    // Usage at a glance, made again when the days or their totals changed; none otherwise.
    std::optional<UsageGlance> glance(const std::string& today, const std::string& last,
                                      const Signer::Snapshot& snapshot);
    // An answer's completion, callable from any thread even after the model has gone: it
    // carries the answer to the main executor, where `work` runs while the model lives.
    std::function<void(bool)> onMain(std::function<void(bool)> work);
    // The one place the state changes: `edit` changes a copy, and observers are told when
    // it differs.
    void change(const std::function<void(AppState&)>& edit);

    Queues queues_;
    SerialQueue& main_;
    Services services_;
    // The client of the program's own requests when the services bring none. Made once and
    // never replaced: the workflows hold it for their transfers.
    std::unique_ptr<WebClient> ownWeb_;
    const WebClient& web_;
    Defaults defaults_;
    AgentSetup setup_;
    Watchdog watchdog_;
    LoginItem loginItemFile_;
    std::unique_ptr<Signer> signer_;
    std::shared_ptr<Relay> relay_;
    std::unique_ptr<StatusChannel> statusChannel_;
    std::unique_ptr<InstanceSettling> settling_;
    std::unique_ptr<Publishing> publishing_;
    std::unique_ptr<SelfUpdate> selfUpdate_;

    AppState state_;
    std::vector<std::function<void(AppState)>> observers_;
    bool settled_ = false;
    bool terminating_ = false;
    bool askingToConnect_ = false;
    std::optional<std::string> certificateError_;
    // The days and the totals the usage at a glance was made from.
    std::string glanceToday_;
    std::string glanceLast_;
    std::optional<History::Days> glanceTotals_;
    // A refresh for a change of the counts is running or waiting out its quarter second, and
    // another change came meanwhile.
    bool countsRefreshing_ = false;
    bool countsChangedAgain_ = false;
    // Set by the destructor so that work still queued on the main executor stops.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // Ends a vouching exchange's transfers when the model goes.
    Cancellation vouching_;
};

}  // namespace quillmeter
