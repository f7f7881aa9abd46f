#include "app/AppModel.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "ledger/Signer.h"
#include "ledger/SignerError.h"
#include "platform/Anchors.h"
#include "platform/Descriptors.h"
#include "platform/KeyStore.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "proxy/ProxyIdentity.h"
#include "relay/Relay.h"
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
      signer_(std::make_unique<Signer>(queues.signer, services_.directories, services_.settings,
                                       services_.attestation)),
      web_([this] {
          WebClient::Options options = services_.web;
          options.ownProxyPort = Relay::port;
          return options;
      }()) {
    codexAvailable_ = setup_.codexUsesChatGPT();
}

AppModel::~AppModel() {
    *alive_ = false;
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

void AppModel::boot() {
    // Step 6: the signer's start, awaited across its executor.
    std::weak_ptr<bool> alive = alive_;
    main_.post([this, alive] {
        if (!alive.lock()) return;
        signer_->start([this, alive](Result<void> started) {
            main_.post([this, alive, started = std::move(started)]() mutable {
                if (alive.lock()) afterSignerStart(std::move(started));
            });
        });
    });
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
    pollRecordCount();
}

void AppModel::bootFailed(const Error& error) {
    if (is(error, SignerError::unsupported)) {
        // Without device attestation nothing can be signed: explain, and leave the agents
        // with their own configuration.
        status_ = "not running: device attestation isn't available";
        changed();
        restoreAgents();
        return;
    }
    status_ = "not running: " + error.description;
    changed();
    Log::line("quillmeter boot: " + error.description);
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
    }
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
            if (change) changed();
            main_.after(std::chrono::seconds(2), [this, alive] {
                if (alive.lock()) pollRecordCount();
            });
        });
    });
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
    context.web = &web_;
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
    const auto terminate = services_.terminate
                               ? services_.terminate
                               : std::function<void()>([] { ::kill(::getpid(), SIGTERM); });
    auto installed = Updater::install(staged.application, services_.bundle.root(), terminate);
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
