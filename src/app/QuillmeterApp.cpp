#include "app/QuillmeterApp.h"

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "app/AppModel.h"
#include "app/ReportCommand.h"
#include "app/VerifyCommand.h"
#include "platform/Bundle.h"
#include "platform/Defaults.h"
#include "platform/Descriptors.h"
#include "platform/Directories.h"
#include "platform/KeyStore.h"
#include "platform/SerialQueue.h"
#include "platform/Settings.h"
#include "platform/Signals.h"
#include "platform/SoftwareAttestation.h"
#include "proxy/ProxyIdentity.h"
#include "setup/AgentSetup.h"
#include "setup/TerminalConsent.h"
#include "setup/Watchdog.h"

namespace quillmeter {
namespace {

// The watchdog's run after an early crash: both agents back to their own configuration,
// before anything else (no key, no relay, no window, no watchdog of its own).
int restoreAgents() {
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

int runHeadless() {
    Descriptors::prepare();
    const Settings settings = Settings::compiled();
    const Directories directories = Directories::fromEnvironment();
    // The program's executors live for the whole process; everything else borrows them.
    SerialQueue main("main", SerialQueue::OnCallingThread{});
    SerialQueue relayQueue("quillmeter.relay");
    SerialQueue signerQueue("quillmeter.signer");
    TerminalConsent consent;

    AppModel::Services services;
    services.settings = settings;
    services.directories = directories;
    services.bundle = Bundle::current();
    services.attestation = std::make_shared<SoftwareAttestation>(KeyStore(directories.keyStore),
                                                                 settings.appIdentifier());
    services.consent = &consent;
    services.launchEnvironment = AgentSetup::launchEnvironment();
    AppModel model(AppModel::Queues{main, relayQueue, signerQueue}, std::move(services));

    // Without a window, the status line goes to standard output whenever it changes.
    std::string shown;
    model.observe([&] {
        if (model.status() == shown) return;
        shown = model.status();
        std::printf("quillmeter: %s\n", shown.c_str());
        std::fflush(stdout);
    });
    Signals signals(main, [&](int) {
        model.willTerminate();
        main.stop();
    });
    std::printf("Quillmeter %s (%s)\n", settings.version.c_str(), settings.build.c_str());
    std::fflush(stdout);
    model.boot();
    main.run();
    return 0;
}

}  // namespace

int QuillmeterApp::main(int argc, char** argv) {
    if (Watchdog::isRestoreRun(argc, argv)) return restoreAgents();
    if (argc > 1 && std::string_view(argv[1]) == "verify") return VerifyCommand::main(argc, argv);
    if (argc > 1 && std::string_view(argv[1]) == "report") return ReportCommand::main(argc, argv);
    return runHeadless();
}

}  // namespace quillmeter
