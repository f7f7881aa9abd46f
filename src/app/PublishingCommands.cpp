#include "app/PublishingCommands.h"

#include <cstdlib>
#include <ctime>

#include "app/DeviceKey.h"
#include "app/PublishedText.h"
#include "app/TPMVouching.h"
#include "attest/KeyStore.h"
#include "attest/tpm/TPMAttestation.h"
#include "platform/Directories.h"
#include "relay/Relay.h"
#include "session/Desktop.h"

namespace quillmeter {
namespace {

int failed(const TerminalPrompt& terminal, std::string_view text) {
    terminal.complain(std::string(text) + "\n");
    return 1;
}

}  // namespace

int PublishingCommands::publish(const Publisher::Context& context, const TerminalPrompt& terminal) {
    const Result<void> outcome = Publisher::publish(context);
    const std::string line = PublishedText::after(outcome, std::time(nullptr));
    if (!outcome) return failed(terminal, line);
    terminal.say(line + "\n");
    if (auto page = Publisher::page(context)) terminal.say(*page + "\n");
    return 0;
}

int PublishingCommands::connect(const Publisher::Context& context, const TerminalPrompt& terminal,
                                bool openInBrowser,
                                const std::function<std::optional<std::string>()>& vouch) {
    const bool agreed = terminal.ask(
        PublishedText::connectTitle(context.settings.publishHost), PublishedText::connectBody(),
        {"y", PublishedText::connectContinue}, {"n", PublishedText::connectCancel});
    if (!agreed) return failed(terminal, "not connected: cancelled");

    const auto outcome =
        Publisher::connect(context, [&](const std::string& code, const std::string& url) {
            terminal.say("enter " + code + " at " + url + "\nwaiting for GitHub...\n");
            if (openInBrowser) Desktop::open(url);
        });
    if (!outcome) return failed(terminal, outcome.error().description);
    if (auto page = Publisher::page(context)) terminal.say("connected: " + *page + "\n");
    if (auto line = vouch ? vouch() : std::nullopt) terminal.say(*line + "\n");
    return publish(context, terminal);
}

int PublishingCommands::run(std::string_view command) {
    WebClient::Options options;
    options.ownProxyPort = Relay::port;
    const WebClient web(options);
    Publisher::Context context;
    context.dir = Directories::fromEnvironment().data;
    context.settings = Settings::compiled();
    context.web = &web;
    const TerminalPrompt terminal;
    if (command == "connect") {
        // A device whose key is in a TPM asks the server to vouch for it; a failure leaves it
        // signing as before, and the running program asks again later.
        auto vouch = [&]() -> std::optional<std::string> {
            if (!TPMVouching::needed(context)) return std::nullopt;
            TPMAttestation::quietLibrary();
            TPMAttestation tpm(KeyStore(Directories::fromEnvironment().keyStore),
                               context.settings.appIdentifier(), DeviceKey::tcti(std::getenv));
            auto vouched = TPMVouching::run(context, tpm);
            if (!vouched) {
                return "device key: TPM, not yet vouched for (" + vouched.error().description + ")";
            }
            return "device key: " + *vouched;
        };
        return connect(context, terminal, Desktop::present(), vouch);
    }
    return publish(context, terminal);
}

}  // namespace quillmeter
