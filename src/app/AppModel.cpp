#include "app/AppModel.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>

#include "app/Controls.h"
#include "app/Instance.h"
#include "app/Presenter.h"
#include "app/PublishedText.h"
#include "app/ReportCommand.h"
#include "attest/AttestationService.h"
#include "attest/KeyStore.h"
#include "ledger/Signer.h"
#include "ledger/SignerError.h"
#include "net/Anchors.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "proxy/ProxyIdentity.h"
#include "relay/Relay.h"
#include "session/Descriptors.h"
#include "session/StatusChannel.h"
#include "setup/ConsentPrompt.h"
#include "update/Update.h"

namespace quillmeter {

AppModel::AppModel(Queues queues, Services services)
    : queues_(queues),
      main_(queues.main),
      services_(std::move(services)),
      defaults_(Defaults::standardFile(services_.directories)),
      setup_(services_.directories.home, ProxyIdentity::file(services_.directories.data), defaults_,
             services_.launchEnvironment),
      watchdog_(services_.bundle.root(), services_.watchdogThreshold),
      loginItemFile_(services_.directories.autostart, services_.bundle.executable()),
      signer_(std::make_unique<Signer>(queues.signer, services_.directories, services_.settings,
                                       services_.attestation)) {
    if (services_.web == nullptr) {
        WebClient::Options options;
        options.ownProxyPort = Relay::port;
        ownWeb_ = std::make_unique<WebClient>(options);
    }
    loginItem_ = loginItemFile_.enabled();
    published_ = PublishedText::notYet;
    page_ = Publisher::page(publisherContext());
    codexAvailable_ = setup_.codexUsesChatGPT();
}

AppModel::~AppModel() {
    *alive_ = false;
    // Transfers and a sign-in in progress end soon; the sign-in's thread is joined before
    // anything it uses goes away.
    stopping_->cancel();
    if (connecting_.joinable()) connecting_.join();
    statusChannel_.reset();
    updateCancel_.cancel();
    if (updateWorker_.joinable()) updateWorker_.join();
    relay_.reset();
    signer_.reset();
}

std::string AppModel::relayStatus() {
    return "relay on 127.0.0.1:" + std::to_string(Relay::port);
}

void AppModel::changed() {
    for (auto& observer : observers_) observer();
}

Publisher::Context AppModel::publisherContext() const {
    Publisher::Context context;
    context.dir = services_.directories.data;
    context.settings = services_.settings;
    context.web = &web();
    context.cancel = stopping_.get();
    return context;
}

// Boot, step 1 and 2: the platform's verdict, then which instance runs.
void AppModel::boot() {
    std::weak_ptr<bool> alive = alive_;
    main_.post([this, alive] {
        if (!alive.lock()) return;
        const bool supported = services_.attestation && services_.attestation->isSupported();
        auto verdict = Requirement::problem(Requirement::platformVersion, supported);
        // Missing attestation on a new enough system is left to the signer's start to report.
        if (verdict && std::holds_alternative<Requirement::NeedsMacOS27>(verdict->value)) {
            requirement_ = verdict;
            changed();
        }
        settleInstances([this, alive](bool runs) {
            if (!alive.lock()) return;
            if (!runs) {
                if (services_.exit) {
                    services_.exit();
                } else {
                    std::fflush(nullptr);
                    ::_exit(0);
                }
                return;
            }
            afterSettling();
        });
    });
}

std::vector<RunningInstance> AppModel::others() const {
    if (services_.others) return services_.others();
    return RunningInstances::others(services_.settings.bundleId, services_.pid);
}

void AppModel::waitForOthers(int seconds, std::function<void()> done, int pass) {
    if (pass >= 2 * seconds || others().empty()) {
        done();
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    main_.after(std::chrono::milliseconds(500), [this, alive, seconds, done, pass] {
        if (alive.lock()) waitForOthers(seconds, done, pass + 1);
    });
}

void AppModel::settleInstances(std::function<void(bool)> done) {
    const std::string me = services_.bundle.root().string();
    bool sameBundle = false;
    for (const auto& other : others()) sameBundle = sameBundle || other.bundle.string() == me;
    std::weak_ptr<bool> alive = alive_;
    waitForOthers(sameBundle ? 10 : 2, [this, alive, me, done] {
        if (!alive.lock()) return;
        const auto running = others();
        std::vector<std::string> paths;
        for (const auto& other : running) paths.push_back(other.bundle.string());
        switch (Instance::decide(me, paths)) {
            case Instance::Decision::run:
                done(true);
                return;
            case Instance::Decision::stepAside:
                (void)StatusChannel::ask(statusChannelPath(), "show");
                main_.after(std::chrono::milliseconds(300), [done] { done(false); });
                return;
            case Instance::Decision::replace:
                for (const auto& other : running) {
                    if (services_.terminate) {
                        services_.terminate(other.pid);
                    } else {
                        RunningInstances::terminate(other.pid);
                    }
                }
                waitForOthers(10, [this, alive, done] {
                    if (!alive.lock()) return;
                    if (!others().empty()) {
                        done(false);
                        return;
                    }
                    showStatus();
                    done(true);
                });
                return;
        }
    });
}

std::filesystem::path AppModel::statusChannelPath() const {
    return StatusChannel::path(services_.directories.runtime, services_.settings.bundleId);
}

void AppModel::showStatus() {
    if (services_.presenter != nullptr) services_.presenter->showStatus();
}

// Boot, steps 3 to 6.
void AppModel::afterSettling() {
    settled_ = true;
    std::weak_ptr<bool> alive = alive_;
    auto channel = StatusChannel::listen(main_, statusChannelPath(),
                                         [this, alive](std::string_view request) -> std::string {
                                             if (!alive.lock()) return {};
                                             if (request == "status") return statusText();
                                             showStatus();
                                             return {};
                                         });
    if (channel) {
        statusChannel_ = std::move(*channel);
    } else {
        Log::line("quillmeter boot: " + channel.error().description);
    }
    if (requirement_) {
        cantRun();
        return;
    }
    signer_->start([this, alive](Result<void> started) {
        main_.post([this, alive, started = std::move(started)]() mutable {
            if (alive.lock()) afterSignerStart(std::move(started));
        });
    });
}

void AppModel::cantRun() {
    status_ = requirement_ ? requirement_->status() : "not running";
    changed();
    restoreAgents();
    showStatus();
    updateLoop();
}

void AppModel::updateLoop() {
    std::weak_ptr<bool> alive = alive_;
    updateStep([this, alive] {
        if (!alive.lock()) return;
        main_.after(services_.publishInterval, [this, alive] {
            if (alive.lock()) updateLoop();
        });
    });
}

void AppModel::updateStep(std::function<void()> done) {
    update(std::move(done));
}

const WebClient& AppModel::web() const {
    return services_.web != nullptr ? *services_.web : *ownWeb_;
}

void AppModel::afterSignerStart(Result<void> started) {
    if (!started) {
        bootFailed(started.error());
        return;
    }
    KeyStore keys(services_.directories.keyStore);
    auto identity = ProxyIdentity::load(keys, services_.directories.data);
    if (!identity) {
        certificateError_ = identity.error().description;
        Log::line("quillmeter certificate: " + *certificateError_);
    }

    // Step 7: the relay, with the proxy when there is an identity.
    auto anchors = Anchors::shared(services_.settings.resources);
    if (!anchors) {
        bootFailed(anchors.error());
        return;
    }
    Signer* signer = signer_.get();
    auto relay = Relay::create(
        queues_.relay,
        [signer](std::string bytes, std::function<void(Result<void>)> done) {
            signer->append(std::move(bytes), std::move(done));
        },
        identity ? &*identity : nullptr, services_.settings, std::move(*anchors));
    if (!relay) {
        bootFailed(relay.error());
        return;
    }
    relay_ = std::move(*relay);
    relay_->start();
    ready_ = true;
    status_ = relayStatus();
    changed();
    watchdog_.start();

    firstRunConsent();
    applySwitches();
    publishHourly();
    pollRecordCount();
}

void AppModel::bootFailed(const Error& error) {
    if (is(error, SignerError::unsupported)) {
        requirement_ = Requirement{Requirement::NoAppAttest{}};
        cantRun();
        return;
    }
    status_ = "not running: " + error.description;
    changed();
    Log::line("quillmeter boot: " + error.description);
    if (!defaults_.boolean("setupAsked")) showStatus();
    restoreAgents();
    pollRecordCount();
}

void AppModel::firstRunConsent() {
    if (defaults_.boolean("setupAsked")) return;
    // Where the question cannot be put (no terminal, no desktop), it is not asked and the
    // switches keep their stored values; a later run that can ask still does.
    if (services_.consent == nullptr || !services_.consent->canAsk()) return;
    (void)defaults_.setBoolean("setupAsked", true);
    if (AgentSetup::askConsent(*services_.consent, codexAvailable_,
                               services_.settings.claudeHost)) {
        (void)defaults_.setBoolean("countClaude", true);
        (void)defaults_.setBoolean("countCodex", codexAvailable_);
        setLoginItem(true);
    }
    showStatus();
}

void AppModel::applySwitches() {
    if (defaults_.boolean("countClaude")) setClaude(true);
    if (codexAvailable_ && defaults_.boolean("countCodex")) setCodex(true);
}

void AppModel::setClaude(bool on) {
    if (on && certificateError_) {
        // The status below tells why Claude Code is not counted; a failure to switch it off
        // is logged by the setup.
        (void)setup_.claude(false);
        claudeOn_ = false;
        status_ = "Claude Code isn't counted: no certificate (" + *certificateError_ + ")";
        changed();
        return;
    }
    Result<void> switched = setup_.claude(on);
    claudeOn_ = on && switched.ok();
    if (!switched) {
        status_ = (on ? "Claude Code isn't counted: " : "Claude Code still points here: ") +
                  switched.error().description;
    } else {
        status_ = relayStatus();
    }
    changed();
    (void)defaults_.setBoolean("countClaude", claudeOn_);
}

void AppModel::setCodex(bool on) {
    Result<void> switched = setup_.codex(on);
    // The switch shows the outcome; the status line is Claude Code's and the relay's, and the
    // setup has logged why Codex could not be switched.
    codexOn_ = on && switched.ok();
    changed();
    (void)defaults_.setBoolean("countCodex", codexOn_);
}

void AppModel::setLoginItem(bool on) {
    Result<void> done = on ? loginItemFile_.enable() : loginItemFile_.disable();
    if (!done) Log::line("quillmeter login item: " + done.error().description);
    // The switch shows what the file system says now, not what was asked.
    if (services_.web == nullptr) {
        WebClient::Options options;
        options.ownProxyPort = Relay::port;
        ownWeb_ = std::make_unique<WebClient>(options);
    }
    loginItem_ = loginItemFile_.enabled();
    changed();
}

std::optional<std::filesystem::file_time_type> AppModel::summaryDate() const {
    std::error_code error;
    auto time = std::filesystem::last_write_time(
        services_.directories.data / std::string(Publisher::summaryFile), error);
    if (error) return std::nullopt;
    return time;
}

void AppModel::publishHourly() {
    std::weak_ptr<bool> alive = alive_;
    const Publisher::Context context = publisherContext();
    // Work on the background queue may outlive the model: it reaches the model only through
    // the main queue, where `alive` says whether the model is still there.
    SerialQueue& main = main_;
    queues_.background.post([this, &main, alive, context, stopping = stopping_] {
        Publisher::adoptExistingGist(context);
        main.post([this, alive, context] {
            if (!alive.lock()) return;
            page_ = Publisher::page(context);
            changed();
            publishPass();
        });
    });
}

// One pass of the hourly loop: publish when connected and the summary moved since the last
// successful publish, then the update step, then sleep.
void AppModel::publishPass() {
    std::weak_ptr<bool> alive = alive_;
    auto next = [this, alive] {
        if (!alive.lock()) return;
        updateStep([this, alive] {
            if (!alive.lock()) return;
            main_.after(services_.publishInterval, [this, alive] {
                if (alive.lock()) publishPass();
            });
        });
    };
    if (page_ && summaryDate() != publishedSummary_) {
        publish(next);
    } else {
        next();
    }
}

void AppModel::publish(std::function<void()> done) {
    // The date is read before anything is sent: a summary rewritten during the publish has a
    // newer one and is published on the next pass.
    const auto date = summaryDate();
    std::weak_ptr<bool> alive = alive_;
    const Publisher::Context context = publisherContext();
    SerialQueue& main = main_;
    queues_.background.post(
        [this, &main, alive, context, date, done = std::move(done), stopping = stopping_] {
            Result<void> outcome = Publisher::publish(context);
            main.post([this, alive, date, done, outcome = std::move(outcome)] {
                if (!alive.lock()) return;
                if (outcome) publishedSummary_ = date;
                published_ = PublishedText::after(outcome, std::time(nullptr));
                changed();
                if (done) done();
            });
        });
}

void AppModel::connect() {
    if (services_.presenter == nullptr || connecting_.joinable()) return;
    if (!services_.presenter->askToConnect(
            PublishedText::connectTitle(services_.settings.publishHost),
            PublishedText::connectBody())) {
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    Publisher::Context context = publisherContext();
    // The sign-in waits minutes for the user, so it has a thread of its own rather than the
    // background queue, where it would hold up the hourly publish.
    connecting_ = std::jthread([this, alive, context] {
        auto show = [&](const std::string& code, const std::string& url) {
            // The code is shown on the main executor; the sign-in waits until it has been.
            auto shown = std::make_shared<std::promise<void>>();
            auto wait = shown->get_future();
            main_.post([this, alive, code, url, shown] {
                if (alive.lock()) {
                    services_.presenter->copy(code);
                    published_ = PublishedText::entering(code);
                    changed();
                    services_.presenter->open(url);
                }
                shown->set_value();
            });
            while (wait.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
                if (stopping_->cancelled()) return;
            }
        };
        Result<void> outcome = Publisher::connect(context, show);
        main_.post([this, alive, context, outcome = std::move(outcome)] {
            if (!alive.lock()) return;
            connecting_.join();
            if (!outcome) {
                published_ = outcome.error().description;
                changed();
                return;
            }
            page_ = Publisher::page(context);
            changed();
            publish();
        });
    });
}

void AppModel::pollRecordCount() {
    std::weak_ptr<bool> alive = alive_;
    signer_->recordCount([this, alive](std::int64_t count) {
        main_.post([this, alive, count] {
            if (!alive.lock()) return;
            bool change = count != records_;
            records_ = count;
            // While signed counts wait for the ledger to take them, the running status says so.
            if (ready_ && status_.starts_with(relayStatus())) {
                std::size_t waiting = signer_->countsWaiting();
                std::string status = relayStatus();
                if (waiting > 0) {
                    status += " (" + std::to_string(waiting) + " counts waiting to be written)";
                }
                change = change || status != status_;
                status_ = std::move(status);
            }
            change = refreshToday() || change;
            if (change) changed();
            main_.after(std::chrono::seconds(2), [this, alive] {
                if (alive.lock()) pollRecordCount();
            });
        });
    });
}

bool AppModel::refreshToday() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", &utc);
    const auto date = summaryDate();
    if (day == todayKey_ && date == todaySummary_) return false;
    todayKey_ = day;
    todaySummary_ = date;
    auto lines = ReportCommand::dayLines(services_.directories, services_.settings, todayKey_);
    if (lines == today_) return false;
    today_ = std::move(lines);
    return true;
}

Controls::State AppModel::controlsState() const {
    Controls::State state;
    state.ready = ready_;
    state.status = status_;
    state.records = records_;
    state.claudeOn = claudeOn_;
    state.codexOn = codexOn_;
    state.codexAvailable = codexAvailable_;
    state.loginItem = loginItem_;
    state.published = published_;
    state.page = page_;
    state.requirementUnmet = requirement_.has_value();
    state.version = services_.settings.version.empty() ? "dev" : services_.settings.version;
    state.today = today_;
    return state;
}

std::string AppModel::statusText() const {
    std::string text = Controls::text(Controls::entries(controlsState()));
    if (page_) text += *page_ + "\n";
    if (!today_.empty()) {
        text += "today (UTC):\n";
        for (const auto& line : today_) text += "  " + line + "\n";
    }
    return text;
}

void AppModel::restoreAgents() {
    // Nothing would act on a failure here (the model is quitting, or its boot failed and the
    // status line says so); the setup logs it.
    (void)setup_.claude(false);
    (void)setup_.codex(false);
}

void AppModel::willTerminate() {
    watchdog_.stop();
    Descriptors::releaseReserve();
    restoreAgents();
}

void AppModel::update(std::function<void()> done) {
    if (updateWorker_.joinable()) updateWorker_.join();
    Updater::Context context;
    context.settings = services_.settings;
    context.web = &web();
    context.cancel = &updateCancel_;
    context.bundle = services_.bundle;
    std::weak_ptr<bool> alive = alive_;
    // Downloading, hashing and unpacking block: they run on a thread of their own, which the
    // next attempt or the destructor joins.
    updateWorker_ =
        std::thread([this, alive, context = std::move(context), done = std::move(done)]() mutable {
            auto staged = Updater::stage(context);
            main_.post([this, alive, staged = std::move(staged), done = std::move(done)]() mutable {
                if (alive.lock()) afterStage(std::move(staged), std::move(done));
            });
        });
}

void AppModel::afterStage(Result<std::optional<Updater::Staged>> staged,
                          std::function<void()> done) {
    if (!staged) {
        updateFailed(staged.error());
        done();
        return;
    }
    if (!*staged) {
        setUpdateNote(std::nullopt);
        done();
        return;
    }
    setUpdateNote("updating to build " + std::to_string((*staged)->build));
    installWhenQuiet(std::move(**staged), updateQuietSteps, std::move(done));
}

void AppModel::installWhenQuiet(Updater::Staged staged, int stepsLeft, std::function<void()> done) {
    // Agent traffic in flight would be cut by the quit: wait for a quiet relay, in steps on
    // the main executor's monotonic timer, but not for ever.
    if (stepsLeft > 0 && relay_ && !relay_->idle()) {
        std::weak_ptr<bool> alive = alive_;
        main_.after(updateQuietStep, [this, alive, staged = std::move(staged), stepsLeft,
                                      done = std::move(done)]() mutable {
            if (alive.lock()) installWhenQuiet(std::move(staged), stepsLeft - 1, std::move(done));
        });
        return;
    }
    const auto quit = services_.quit ? services_.quit
                                     : std::function<void()>([] { ::kill(::getpid(), SIGTERM); });
    auto installed = Updater::install(staged.application, services_.bundle.root(), quit);
    if (!installed) {
        updateFailed(installed.error());
        done();
    }
}

void AppModel::updateFailed(const Error& error) {
    Log::line("quillmeter update: " + error.description);
    if (Update::isTransient(error)) {
        setUpdateNote(std::nullopt);
    } else {
        setUpdateNote("update didn't install, will try again in an hour");
    }
}

void AppModel::setUpdateNote(std::optional<std::string> note) {
    if (note == updateNote_) return;
    updateNote_ = std::move(note);
    changed();
}

}  // namespace quillmeter
