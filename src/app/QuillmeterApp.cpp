#include "app/QuillmeterApp.h"

#include <clocale>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "app/AppModel.h"
#include "app/PublishingCommands.h"
#include "app/ReportCommand.h"
#include "app/TerminalShell.h"
#include "app/VerifyCommand.h"
#include "attest/KeyStore.h"
#include "attest/SoftwareAttestation.h"
#include "http/WebClient.h"
#include "platform/Bundle.h"
#include "platform/Directories.h"
#include "platform/SerialQueue.h"
#include "platform/Settings.h"
#include "proxy/ProxyIdentity.h"
#include "relay/Relay.h"
#include "session/Defaults.h"
#include "session/Descriptors.h"
#include "session/RunningInstances.h"
#include "session/Signals.h"
#include "session/StatusChannel.h"
#include "setup/AgentSetup.h"
#include "setup/Watchdog.h"

namespace quillmeter {
namespace {

// The watchdog's run after an early crash: both agents back to their own configuration,
// before anything else (no key, no relay, no window, no watchdog of its own). When another
// instance already runs (a quick restart after the crash), the agents are its own to keep.
int restoreAgents() {
    const Settings settings = Settings::compiled();
    if (!RunningInstances::others(settings.bundleId, ::getpid()).empty()) return 0;
    const Directories directories = Directories::fromEnvironment();
    AgentSetup setup(directories.home, ProxyIdentity::file(directories.data),
                     Defaults(Defaults::standardFile(directories)),
                     AgentSetup::launchEnvironment());
    // This run has no status line: a failure to switch off is logged by the setup, and the
    // run exits either way.
    (void)setup.claude(false);
    (void)setup.codex(false);
    return 0;
}

// `quillmeter status`: what the running instance's status window shows.
int printStatus() {
    const Settings settings = Settings::compiled();
    const auto path =
        StatusChannel::path(Directories::fromEnvironment().runtime, settings.bundleId);
    const auto text = StatusChannel::ask(path, "status");
    if (!text) {
        // An instance may well be counting while its status cannot be reached: say why.
        if (const auto problem = StatusChannel::folderProblem(path)) {
            std::fprintf(stderr, "Quillmeter's status can't be reached: %s\n", problem->c_str());
        } else {
            std::fprintf(stderr, "Quillmeter is not running\n");
        }
        return 1;
    }
    std::fputs(text->c_str(), stdout);
    return 0;
}

int runApplication(Shell& shell) {
    Descriptors::prepare();
    const Settings settings = Settings::compiled();
    const Directories directories = Directories::fromEnvironment();
    // Made before the executors and emptied before they go, so that work still queued when
    // they stop finds no model.
    std::unique_ptr<AppModel> model;
    // The program's executors live for the whole process; everything else borrows them. The
    // model's own runs on this thread unless the user interface keeps it.
    auto main = shell.ownsMainThread()
                    ? std::make_unique<SerialQueue>("quillmeter.main")
                    : std::make_unique<SerialQueue>("main", SerialQueue::OnCallingThread{});
    SerialQueue relayQueue("quillmeter.relay");
    SerialQueue signerQueue("quillmeter.signer");
    SerialQueue background("quillmeter.background");
    WebClient::Options webOptions;
    webOptions.ownProxyPort = Relay::port;
    const WebClient web(webOptions);

    AppModel::Services services;
    services.settings = settings;
    services.directories = directories;
    services.bundle = Bundle::current();
    services.attestation = std::make_shared<SoftwareAttestation>(KeyStore(directories.keyStore),
                                                                 settings.appIdentifier());
    services.consent = &shell.consent();
    services.launchEnvironment = AgentSetup::launchEnvironment();
    services.presenter = &shell.presenter();
    services.web = &web;
    model = std::make_unique<AppModel>(AppModel::Queues{*main, relayQueue, signerQueue, background},
                                       std::move(services));

    // Signals are taken on a thread of their own: a question on screen holds the main
    // executor until it is answered, and a quit must not wait for that.
    SerialQueue signalQueue("quillmeter.signals");
    auto signals = std::make_unique<Signals>(signalQueue, [&](int) {
        shell.cancelQuestions();
        main->post([&] {
            if (!model) return;
            model->willTerminate();
            shell.quit();
        });
    });
    std::printf("Quillmeter %s (%s)\n", settings.version.c_str(), settings.build.c_str());
    std::fflush(stdout);
    shell.attach(*model, *main);
    model->boot();
    const int status = shell.run();
    signalQueue.sync([&] { signals.reset(); });
    // The model goes away on its own executor, before the executors it borrows.
    if (shell.ownsMainThread()) {
        main->sync([&] { model.reset(); });
    } else {
        model.reset();
    }
    return status;
}

}  // namespace

int QuillmeterApp::main(int argc, char** argv, const DesktopFactory& desktop) {
    // Times of day are shown in the user's format; nothing else follows the locale.
    std::setlocale(LC_TIME, "");
    if (Watchdog::isRestoreRun(argc, argv)) return restoreAgents();
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "publish" || command == "connect") return PublishingCommands::run(command);
    if (command == "status") return printStatus();
    if (command == "verify") return VerifyCommand::main(argc, argv);
    if (command == "report") return ReportCommand::main(argc, argv);
    if (desktop) {
        if (auto shell = desktop(argc, argv)) return runApplication(*shell);
    }
    TerminalShell shell;
    return runApplication(shell);
}

}  // namespace quillmeter
