#include "update/SelfUpdate.h"

#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "update/Update.h"

namespace quillmeter {

SelfUpdate::SelfUpdate(SerialQueue& main, Updater::Context context, Host host, QuietWait wait)
    : main_(main), context_(std::move(context)), host_(std::move(host)), wait_(wait) {
    context_.cancel = &cancel_;
}

SelfUpdate::~SelfUpdate() {
    alive_.reset();
    cancel_.cancel();
    if (worker_.joinable()) worker_.join();
}

std::optional<std::string> SelfUpdate::offReason() const {
    if (auto why = Updater::unavailable(context_.bundle)) return why;
    if (auto problem = Updater::keyProblem(context_.settings)) return std::string(*problem);
    return std::nullopt;
}

std::string SelfUpdate::updatingNote(std::int64_t build) {
    return "updating to build " + std::to_string(build);
}

void SelfUpdate::attempt(std::function<void()> done) {
    // A bundle a package manager installed, or a build without a usable update key, takes no
    // updates: nothing is fetched, the note says why and the log says it once.
    if (auto off = offReason()) {
        if (!offLogged_) Log::line("quillmeter update: " + *off);
        offLogged_ = true;
        host_.note(*off);
        done();
        return;
    }
    if (worker_.joinable()) worker_.join();
    std::weak_ptr<bool> alive = alive_;
    worker_ = std::thread([this, alive, done = std::move(done)]() mutable {
        auto staged = Updater::stage(context_);
        main_.post([this, alive, staged = std::move(staged), done = std::move(done)]() mutable {
            if (alive.lock()) afterStage(std::move(staged), std::move(done));
        });
    });
}

void SelfUpdate::afterStage(Result<std::optional<Updater::Staged>> staged,
                            std::function<void()> done) {
    if (!staged) {
        failed(staged.error());
        done();
        return;
    }
    if (!*staged) {
        host_.note(std::nullopt);
        done();
        return;
    }
    host_.note(updatingNote((*staged)->build));
    installWhenQuiet(std::move(**staged), wait_.steps, std::move(done));
}

void SelfUpdate::installWhenQuiet(Updater::Staged staged, int stepsLeft,
                                  std::function<void()> done) {
    // Agent traffic in flight would be cut by the quit: wait for a quiet relay, in steps on
    // the main executor's monotonic timer, but not for ever.
    if (stepsLeft > 0 && !host_.quiet()) {
        std::weak_ptr<bool> alive = alive_;
        main_.after(wait_.step, [this, alive, staged = std::move(staged), stepsLeft,
                                 done = std::move(done)]() mutable {
            if (alive.lock()) installWhenQuiet(std::move(staged), stepsLeft - 1, std::move(done));
        });
        return;
    }
    auto installed = Updater::install(staged.application, context_.bundle.root(), host_.quit);
    if (!installed) {
        failed(installed.error());
        done();
    }
}

void SelfUpdate::failed(const Error& error) {
    Log::line("quillmeter update: " + error.description);
    if (Update::isTransient(error)) {
        host_.note(std::nullopt);
    } else {
        host_.note(std::string(failedNote));
    }
}

}  // namespace quillmeter
