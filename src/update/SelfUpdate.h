#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/Cancellation.h"
#include "platform/Result.h"
#include "update/Updater.h"

namespace quillmeter {

class SerialQueue;

// The application's self-update: one attempt stages a newer build when one is offered, waits
// for the relay to be quiet, installs the build and asks the program to quit. It owns the
// thread that downloads and unpacks, and what cancels it; it asks its host only whether the
// relay is quiet and to quit.
//
// Executor: made, called and destroyed on `main` (the application's executor), where every
// callback runs. Downloading, hashing and unpacking block, so they run on a thread of the
// updater's own; the wait for a quiet relay runs in steps on `main`'s timer.
class SelfUpdate {
  public:
    struct Host {
        // Whether no agent traffic is in flight, so that a quit cuts nothing.
        std::function<bool()> quiet;
        // Asks the program to quit in order: the new build starts two seconds later.
        std::function<void()> quit;
        // The note the user sees: none, "updating to build N", "update didn't install, will
        // try again in an hour", or why updates are off ("updates come from your package
        // manager", "updates are off: this build has no update signing key").
        std::function<void(std::optional<std::string>)> note;
    };

    // How long an install waits for a quiet relay, in steps, before it goes ahead anyway.
    struct QuietWait {
        int steps = 120;
        std::chrono::steady_clock::duration step = std::chrono::seconds(5);
    };

    static constexpr std::string_view failedNote =
        "update didn't install, will try again in an hour";

    // `context` says where updates come from and what runs; its `cancel` is set here.
    SelfUpdate(SerialQueue& main, Updater::Context context, Host host, QuietWait wait);
    SelfUpdate(SerialQueue& main, Updater::Context context, Host host)
        : SelfUpdate(main, std::move(context), std::move(host), QuietWait()) {}
    // Ends a transfer in progress and a wait for a quiet relay, and joins the worker.
    ~SelfUpdate();
    SelfUpdate(const SelfUpdate&) = delete;
    SelfUpdate& operator=(const SelfUpdate&) = delete;

    // One attempt. `done` runs on `main` when it ends without an install; after an install the
    // program is quitting and `done` is not called. Never two at a time: the caller awaits
    // `done` before the next attempt. The outcome is in the note and the log.
    void attempt(std::function<void()> done);

    // "updating to build N".
    static std::string updatingNote(std::int64_t build);

  private:
    // Why this bundle takes no updates: it came from a package manager, or the build has no
    // usable update key. None when it does.
    std::optional<std::string> offReason() const;
    void afterStage(Result<std::optional<Updater::Staged>> staged, std::function<void()> done);
    void installWhenQuiet(Updater::Staged staged, int stepsLeft, std::function<void()> done);
    // Logs a failed attempt and sets the note it calls for.
    void failed(const Error& error);

    SerialQueue& main_;
    Updater::Context context_;
    Host host_;
    QuietWait wait_;
    Cancellation cancel_;
    std::thread worker_;
    bool offLogged_ = false;
    // Dropped by the destructor, so that work still queued on `main` finds the updater gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quillmeter
