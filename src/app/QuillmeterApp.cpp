#include "app/QuillmeterApp.h"

#include <malloc.h>

#include <clocale>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "app/AppModel.h"
#include "app/DeviceKey.h"
#include "app/KeyCommand.h"
#include "app/PublishingCommands.h"
#include "app/ReportCommand.h"
#include "app/TerminalShell.h"
#include "app/VerifyCommand.h"
#include "attest/KeyStore.h"
#include "attest/tpm/TPMAttestation.h"
#include "http/WebClient.h"
#include "platform/Bundle.h"
#include "platform/Directories.h"
#include "platform/Log.h"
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
#include "update/Updater.h"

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
    // Before any thread starts: the TSS reads its logging setting from the environment.
    TPMAttestation::quietLibrary();
    const std::string tcti = DeviceKey::tcti(std::getenv);
    // Another instance's signer owns the files: this one settles and steps aside later, and
    // closes nothing meanwhile.
    const bool alone = RunningInstances::others(settings.bundleId, ::getpid()).empty();
    const DeviceKey deviceKey = DeviceKey::choose(directories, settings, tcti, alone);
    Log::line("quillmeter device key: " + deviceKey.description);
    // Made before the executors and emptied before they go, so that work still queued when
    // they stop finds no model.
    std::unique_ptr<AppModel> model;
    // The program's own requests; made before the executors, so that no transfer outlives it.
    WebClient::Options webOptions;
    webOptions.ownProxyPort = Relay::port;
    const WebClient web(webOptions);
    // The program's executors live for the whole process; everything else borrows them. The
    // model's own runs on this thread unless the user interface keeps it.
    auto main = shell.ownsMainThread()
                    ? std::make_unique<SerialQueue>("quillmeter.main")
                    : std::make_unique<SerialQueue>("main", SerialQueue::OnCallingThread{});
    SerialQueue relayQueue("quillmeter.relay");
    SerialQueue signerQueue("quillmeter.signer");
    SerialQueue background("quillmeter.background");

    AppModel::Services services;
    services.settings = settings;
    services.directories = directories;
    services.bundle = Bundle::current();
    services.attestation = deviceKey.service(directories, settings, tcti);
    services.deviceKey = deviceKey.description;
    services.consent = &shell.consent();
    services.launchEnvironment = AgentSetup::launchEnvironment();
    services.presenter = &shell.presenter();
    services.web = &web;
    model = std::make_unique<AppModel>(AppModel::Queues{*main, relayQueue, signerQueue, background},
                                       std::move(services));

    // Signals are taken on the model's executor, which never waits for the user: a question
    // on screen is answered with its second choice, and the orderly quit follows at once.
    auto signals = std::make_unique<Signals>(*main, [&](int) {
        shell.cancelQuestions();
        if (!model) return;
        model->willTerminate();
        shell.quit();
    });
    std::printf("Quillmeter %s (%s)\n", settings.version.c_str(), settings.build.c_str());
    if (auto why = Updater::unavailable(Bundle::current())) std::printf("%s\n", why->c_str());
    std::fflush(stdout);
    shell.attach(*model, *main);
    model->boot();
    const int status = shell.run();
    // The signals and the model go away on their executor, before the executors they borrow.
    auto release = [&] {
        signals.reset();
        model.reset();
    };
    if (shell.ownsMainThread()) {
        main->sync(release);
    } else {
        release();
    }
    return status;
}

}  // namespace

const char* const QuillmeterApp::help =
    "usage: quillmeter [--headless]\n"
    "       quillmeter status\n"
    "       quillmeter connect\n"
    "       quillmeter publish\n"
    "       quillmeter verify [PATH] [--json]\n"
    "       quillmeter report [PATH] [--since yyyy-MM-dd] [--until yyyy-MM-dd]\n"
    "                         [--by day|month|model] [--format table|csv|json] [--json]\n"
    "       quillmeter key [--move-to-tpm]\n"
    "       quillmeter --restore-agents\n"
    "       quillmeter --help | --version\n"
    "\n"
    "Without a command, Quillmeter counts and signs the tokens Claude Code and Codex use until\n"
    "it is told to quit: in the tray where there is a display, else on the terminal.\n"
    "\n"
    "Commands:\n"
    "  status            the running Quillmeter's status, switches and publishing\n"
    "  connect           sign in to GitHub once, then publish\n"
    "  publish           publish the current signed summary now\n"
    "  verify            check offline that a signed summary and its ledger hold\n"
    "                    (PATH: a data directory, a summary.json or a published body;\n"
    "                    --json: the outcome as one JSON object)\n"
    "  report            usage and estimated cost of the verified summary\n"
    "    --since DATE    the first day counted, yyyy-MM-dd\n"
    "    --until DATE    the last day counted, yyyy-MM-dd\n"
    "    --by KEY        one row per day (default), month or model\n"
    "    --format FORMAT table (default), csv for a spreadsheet, or json\n"
    "    --json          the same as --format json\n"
    "  key               the device key's kind and identifier, and its closed generations\n"
    "    --move-to-tpm   start a new device identity in the TPM; the software key's counts\n"
    "                    stay as a closed generation that verify and report still read\n"
    "\n"
    "Options:\n"
    "  --headless        run on the terminal, without tray or window\n"
    "  --restore-agents  give Claude Code and Codex their own configuration back and exit\n"
    "  --help            print this help and exit\n"
    "  --version         print the version and build number and exit\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 usage error. See quillmeter(1) for the files and\n"
    "the environment.\n";

int QuillmeterApp::main(int argc, char** argv, const DesktopFactory& desktop) {
    // Each transfer runs on a thread of its own, and glibc would give each thread an arena of
    // its own whose pages stay with the process after a burst; two arenas serve the few
    // threads that allocate at once.
    ::mallopt(M_ARENA_MAX, 2);
    // Times of day are shown in the user's format; nothing else follows the locale.
    std::setlocale(LC_TIME, "");
    if (Watchdog::isRestoreRun(argc, argv)) return restoreAgents();
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "publish" || command == "connect") return PublishingCommands::run(command);
    if (command == "status") return printStatus();
    if (command == "verify") return VerifyCommand::main(argc, argv);
    if (command == "report") return ReportCommand::main(argc, argv);
    if (command == "key") return KeyCommand::main(argc, argv);
    if (command == "--help" || command == "-h") {
        std::fputs(help, stdout);
        return 0;
    }
    if (command == "--version") {
        const Settings settings = Settings::compiled();
        std::printf("Quillmeter %s (%s)\n", settings.version.c_str(), settings.build.c_str());
        return 0;
    }
    // A word that is no command is a mistake, not a request to start; options are left to
    // the desktop shell.
    if (!command.empty() && command[0] != '-') {
        std::fputs("quillmeter: unknown command; see quillmeter --help\n", stderr);
        return 2;
    }
    if (desktop) {
        if (auto shell = desktop(argc, argv)) return runApplication(*shell);
    }
    TerminalShell shell;
    return runApplication(shell);
}

}  // namespace quillmeter
