#include "app/AppModel.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

#include "app/Controls.h"
#include "app/Presenter.h"
#include "app/PublishedText.h"
#include "app/ReportCommand.h"
#include "app/TPMVouching.h"
#include "attest/AttestationService.h"
#include "attest/KeyStore.h"
#include "attest/tpm/TPMAttestation.h"
#include "ledger/DailyTokens.h"
#include "ledger/SignerError.h"
#include "net/Anchors.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "proxy/ProxyIdentity.h"
#include "relay/Relay.h"
#include "session/Descriptors.h"
#include "session/StatusChannel.h"
#include "setup/ConsentPrompt.h"
#include "update/Updater.h"

namespace quillmeter {
namespace {

std::unique_ptr<WebClient> ownWebClient() {
    WebClient::Options options;
    options.ownProxyPort = Relay::port;
    return std::make_unique<WebClient>(options);
}

// "yyyy-MM-dd" of the UTC day at `now`.
std::string utcDay(std::time_t now) {
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", &utc);
    return day;
}

}  // namespace

AppModel::AppModel(Queues queues, Services services)
    : queues_(queues),
      main_(queues.main),
      services_(std::move(services)),
      ownWeb_(services_.web == nullptr ? ownWebClient() : nullptr),
      web_(services_.web != nullptr ? *services_.web : *ownWeb_),
      defaults_(Defaults::standardFile(services_.directories)),
      setup_(services_.directories.home, ProxyIdentity::file(services_.directories.data), defaults_,
             services_.launchEnvironment),
      watchdog_(services_.bundle.root(), services_.watchdogThreshold),
      loginItemFile_(services_.directories.autostart, services_.bundle.executable()),
      signer_(std::make_unique<Signer>(queues.signer, services_.directories, services_.settings,
                                       services_.attestation)) {
    Publisher::Context publishing;
    publishing.dir = services_.directories.data;
    publishing.settings = services_.settings;
    publishing.web = &web_;
    Publishing::Reports reports;
    reports.page = [this](const std::optional<std::string>& page) {
        change([&](AppState& s) { s.page = page; });
    };
    reports.published = [this](const Result<void>& outcome) {
        change(
            [&](AppState& s) { s.published = PublishedText::after(outcome, std::time(nullptr)); });
    };
    reports.code = [this](const std::string& code, const std::string& url) {
        if (services_.presenter != nullptr) services_.presenter->copy(code);
        change([&](AppState& s) { s.published = PublishedText::entering(code); });
        if (services_.presenter != nullptr) services_.presenter->open(url);
    };
    reports.signInFailed = [this](const Error& error) {
        change([&](AppState& s) { s.published = error.description; });
    };
    publishing_ = std::make_unique<Publishing>(main_, queues.background, std::move(publishing),
                                               std::move(reports));

    Updater::Context updating;
    updating.settings = services_.settings;
    updating.web = &web_;
    updating.bundle = services_.bundle;
    SelfUpdate::Host host;
    // Agent traffic in flight would be cut by the quit.
    host.quiet = [this] { return !relay_ || relay_->idle(); };
    host.quit = services_.quit ? services_.quit
                               : std::function<void()>([] { ::kill(::getpid(), SIGTERM); });
    host.note = [this](std::optional<std::string> note) {
        change([&](AppState& s) { s.updateNote = std::move(note); });
    };
    selfUpdate_ = std::make_unique<SelfUpdate>(main_, std::move(updating), std::move(host));

    state_.loginItem = loginItemFile_.enabled();
    state_.published = PublishedText::notYet;
    state_.page = publishing_->page();
    state_.codexAvailable = setup_.codexUsesChatGPT();
    state_.version = services_.settings.version.empty() ? "dev" : services_.settings.version;
    state_.deviceKey = services_.deviceKey;
}

AppModel::~AppModel() {
    alive_.reset();
    vouching_.cancel();
    // The workflows end their transfers and join their threads before anything they use goes.
    publishing_.reset();
    selfUpdate_.reset();
    settling_.reset();
    statusChannel_.reset();
    relay_.reset();
    signer_.reset();
}

std::string AppModel::relayStatus() {
    return "relay on 127.0.0.1:" + std::to_string(Relay::port);
}

void AppModel::change(const std::function<void(AppState&)>& edit) {
    AppState next = state_;
    edit(next);
    if (next == state_) return;
    state_ = std::move(next);
    for (auto& observer : observers_) observer(state_);
}

std::function<void(bool)> AppModel::onMain(std::function<void(bool)> work) {
    return
        [main = &main_, alive = std::weak_ptr<bool>(alive_), work = std::move(work)](bool answer) {
            main->post([alive, work, answer] {
                if (alive.lock()) work(answer);
            });
        };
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
            change([&](AppState& s) { s.requirement = verdict; });
        }
        InstanceSettling::Host host;
        host.others = services_.others;
        if (!host.others) {
            host.others = [bundleId = services_.settings.bundleId, pid = services_.pid] {
                return RunningInstances::others(bundleId, pid);
            };
        }
        host.terminate = services_.terminate;
        if (!host.terminate)
            host.terminate = [](pid_t pid) { return RunningInstances::terminate(pid); };
        host.showOther = [path = statusChannelPath()] { (void)StatusChannel::ask(path, "show"); };
        settling_ =
            std::make_unique<InstanceSettling>(main_, services_.bundle.root(), std::move(host));
        settling_->settle([this](InstanceSettling::Outcome outcome) {
            switch (outcome) {
                case InstanceSettling::Outcome::stepAside:
                    if (services_.exit) {
                        services_.exit();
                    } else {
                        std::fflush(nullptr);
                        ::_exit(0);
                    }
                    return;
                case InstanceSettling::Outcome::runAfterEnding:
                    showStatus();
                    afterSettling();
                    return;
                case InstanceSettling::Outcome::run:
                    afterSettling();
                    return;
            }
        });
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
                                             if (request == "status") return statusText(state_);
                                             showStatus();
                                             return {};
                                         });
    if (channel) {
        statusChannel_ = std::move(*channel);
        // Only the instance that holds the status channel sweeps what an interrupted update
        // left beside the bundle: no other copy of the program can be installing one now.
        Updater::removeLeftovers(services_.bundle.root());
    } else {
        Log::line("quillmeter boot: " + channel.error().description);
    }
    if (state_.requirement) {
        cantRun();
        return;
    }
    signer_->onCountsChanged([this, main = &main_, alive] {
        main->post([this, alive] {
            if (alive.lock()) countsChanged();
        });
    });
    signer_->start([this, main = &main_, alive](Result<void> started) {
        main->post([this, alive, started = std::move(started)]() mutable {
            if (alive.lock()) afterSignerStart(std::move(started));
        });
    });
}

void AppModel::cantRun() {
    change([](AppState& s) { s.status = s.requirement ? s.requirement->status() : "not running"; });
    restoreAgents();
    showStatus();
    updateLoop();
}

// Without the relay there is nothing to publish; updates are still looked for, hourly.
void AppModel::updateLoop() {
    std::weak_ptr<bool> alive = alive_;
    selfUpdate_->attempt([this, alive] {
        main_.after(services_.publishInterval, [this, alive] {
            if (alive.lock()) updateLoop();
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
    change([](AppState& s) {
        s.ready = true;
        s.status = relayStatus();
    });
    watchdog_.start();

    firstRunConsent();
    applySwitches();
    startPublishing();
    pollRecordCount();
}

void AppModel::bootFailed(const Error& error) {
    if (is(error, SignerError::unsupported)) {
        change([](AppState& s) { s.requirement = Requirement{Requirement::NoAppAttest{}}; });
        cantRun();
        return;
    }
    change([&](AppState& s) { s.status = "not running: " + error.description; });
    Log::line("quillmeter boot: " + error.description);
    if (!defaults_.boolean(Defaults::Flag::setupAsked)) showStatus();
    restoreAgents();
    pollRecordCount();
}

// The question is asked once; the stored switches apply meanwhile, and an agreement applies
// its own when the answer comes.
void AppModel::firstRunConsent() {
    if (defaults_.boolean(Defaults::Flag::setupAsked)) return;
    // Where the question cannot be put (no terminal, no desktop), it is not asked and the
    // switches keep their stored values; a later run that can ask still does.
    if (services_.consent == nullptr || !services_.consent->canAsk()) return;
    (void)defaults_.setBoolean(Defaults::Flag::setupAsked, true);
    AgentSetup::askConsent(*services_.consent, state_.codexAvailable, services_.settings.claudeHost,
                           onMain([this](bool agreed) { afterConsent(agreed); }));
}

void AppModel::afterConsent(bool agreed) {
    // A quit has restored the agents: nothing is switched on behind it.
    if (terminating_) return;
    if (agreed) {
        (void)defaults_.setBoolean(Defaults::Flag::countClaude, true);
        (void)defaults_.setBoolean(Defaults::Flag::countCodex, state_.codexAvailable);
        // The login item is in place by the time the agents point here.
        setLoginItem(true);
        applySwitches();
    }
    showStatus();
}

void AppModel::applySwitches() {
    if (defaults_.boolean(Defaults::Flag::countClaude)) setClaude(true);
    if (state_.codexAvailable && defaults_.boolean(Defaults::Flag::countCodex)) setCodex(true);
}

void AppModel::setClaude(bool on) {
    if (on && certificateError_) {
        // The status below tells why Claude Code is not counted; a failure to switch it off
        // is logged by the setup.
        (void)setup_.claude(false);
        change([&](AppState& s) {
            s.claudeOn = false;
            s.status = "Claude Code isn't counted: no certificate (" + *certificateError_ + ")";
        });
        return;
    }
    Result<void> switched = setup_.claude(on);
    change([&](AppState& s) {
        s.claudeOn = on && switched.ok();
        if (!switched) {
            s.status = (on ? "Claude Code isn't counted: " : "Claude Code still points here: ") +
                       switched.error().description;
        } else {
            s.status = relayStatus();
        }
    });
    (void)defaults_.setBoolean(Defaults::Flag::countClaude, state_.claudeOn);
}

void AppModel::setCodex(bool on) {
    Result<void> switched = setup_.codex(on);
    // The switch shows the outcome; the status line is Claude Code's and the relay's, and the
    // setup has logged why Codex could not be switched.
    change([&](AppState& s) { s.codexOn = on && switched.ok(); });
    (void)defaults_.setBoolean(Defaults::Flag::countCodex, state_.codexOn);
}

void AppModel::setLoginItem(bool on) {
    Result<void> done = on ? loginItemFile_.enable() : loginItemFile_.disable();
    if (!done) Log::line("quillmeter login item: " + done.error().description);
    // The switch shows what the file system says now, not what was asked.
    change([&](AppState& s) { s.loginItem = loginItemFile_.enabled(); });
}

// The hourly pass publishes, asks for the TPM key to be vouched for while it is not, then
// looks for an update.
void AppModel::startPublishing() {
    publishing_->start(services_.publishInterval, [this](std::function<void()> done) {
        vouchForTPM(
            [this, done = std::move(done)]() mutable { selfUpdate_->attempt(std::move(done)); });
    });
}

void AppModel::vouchForTPM(std::function<void()> next) {
    auto tpm = std::dynamic_pointer_cast<TPMAttestation>(services_.attestation);
    Publisher::Context context;
    context.dir = services_.directories.data;
    context.settings = services_.settings;
    context.web = &web_;
    context.cancel = &vouching_;
    if (!tpm || !Publisher::login(context)) {
        next();
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    queues_.background.post([this, alive, tpm, context, next = std::move(next)]() mutable {
        std::optional<Result<std::string>> outcome;
        if (TPMVouching::needed(context)) outcome = TPMVouching::run(context, *tpm);
        main_.post([this, alive, outcome = std::move(outcome), next = std::move(next)] {
            if (!alive.lock()) return;
            if (outcome && *outcome) {
                Log::line("quillmeter device key: " + **outcome);
                change([&](AppState& s) { s.deviceKey = **outcome; });
            } else if (outcome) {
                Log::line("quillmeter device key: TPM, not yet vouched for: " +
                          outcome->error().description);
            }
            next();
        });
    });
}

void AppModel::publish(std::function<void()> done) {
    publishing_->publish(std::move(done));
}

void AppModel::connect() {
    if (services_.presenter == nullptr || askingToConnect_ || publishing_->connecting()) return;
    askingToConnect_ = true;
    services_.presenter->askToConnect(PublishedText::connectTitle(services_.settings.publishHost),
                                      PublishedText::connectBody(), onMain([this](bool agreed) {
                                          askingToConnect_ = false;
                                          if (agreed && !terminating_) publishing_->connect();
                                      }));
}

// Every `countsInterval`: the signer's counts and the usage of the chart's days, from its
// memory.
void AppModel::pollRecordCount() {
    std::weak_ptr<bool> alive = alive_;
    refreshCounts([this, alive] {
        main_.after(services_.countsInterval, [this, alive] {
            if (alive.lock()) pollRecordCount();
        });
    });
}

// The signer wrote a summary: the counts shown follow at once, so that a status asked right
// after a count shows it. However fast records come, one refresh runs at a time and the next
// waits a quarter of a second.
void AppModel::countsChanged() {
    if (countsRefreshing_) {
        countsChangedAgain_ = true;
        return;
    }
    countsRefreshing_ = true;
    std::weak_ptr<bool> alive = alive_;
    refreshCounts([this, alive] {
        main_.after(std::chrono::milliseconds(250), [this, alive] {
            if (!alive.lock()) return;
            countsRefreshing_ = false;
            if (std::exchange(countsChangedAgain_, false)) countsChanged();
        });
    });
}

void AppModel::refreshCounts(std::function<void()> then) {
    std::weak_ptr<bool> alive = alive_;
    const std::time_t now = std::time(nullptr);
    const std::string today = utcDay(now);
    const std::string last = UsageGlance::lastDay(now);
    // The chart's first day; today (UTC) is never before it, as the last day is never before
    // today.
    const auto days = DailyTokens::daysEnding(last, UsageGlance::kDays);
    const std::string since = days.empty() ? today : days.front();
    signer_->snapshot(since, [this, main = &main_, alive, today, last,
                              then = std::move(then)](Signer::Snapshot snapshot) mutable {
        main->post(
            [this, alive, today, last, snapshot = std::move(snapshot), then = std::move(then)] {
                if (!alive.lock()) return;
                auto usage = glance(today, last, snapshot);
                change([&](AppState& s) {
                    s.records = snapshot.records;
                    // While signed counts wait for the ledger to take them, the running status
                    // says so.
                    if (s.ready && s.status.starts_with(relayStatus())) {
                        s.status = relayStatus();
                        if (snapshot.waiting > 0) {
                            s.status += " (" + std::to_string(snapshot.waiting) +
                                        " counts waiting to be written)";
                        }
                    }
                    if (usage) s.usage = std::move(*usage);
                });
                then();
            });
    });
}

std::optional<UsageGlance> AppModel::glance(const std::string& today, const std::string& last,
                                            const Signer::Snapshot& snapshot) {
    if (today == glanceToday_ && last == glanceLast_ && glanceTotals_ == snapshot.days) {
        return std::nullopt;
    }
    glanceToday_ = today;
    glanceLast_ = last;
    glanceTotals_ = snapshot.days;
    // The prices are read again only when the totals changed.
    std::string warnings;
    return UsageGlance::make(
        snapshot.days, today, last,
        ReportCommand::prices(services_.settings, services_.directories, warnings),
        ReportCommand::userLocale());
}

std::string AppModel::statusText(const AppState& state) {
    std::string text = Controls::text(Controls::entries(state));
    if (state.page) text += *state.page + "\n";
    if (!state.deviceKey.empty()) text += "device key: " + state.deviceKey + "\n";
    if (!state.usage.today.empty()) {
        text += "today (UTC):\n";
        for (const auto& line : state.usage.today) text += "  " + line + "\n";
        text += "  " + state.usage.todayTotal + "\n";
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
    terminating_ = true;
    watchdog_.stop();
    Descriptors::releaseReserve();
    restoreAgents();
}

}  // namespace quillmeter
