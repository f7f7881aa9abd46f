#include "app/KeyCommand.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include "app/DeviceKey.h"
#include "attest/KeyStore.h"
#include "attest/SoftwareAttestation.h"
#include "attest/tpm/TPMAttestation.h"
#include "ledger/Generations.h"
#include "ledger/Signer.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "platform/TerminalText.h"
#include "session/RunningInstances.h"

namespace quillmeter {
namespace {

constexpr const char* kKeyUsage = "usage: quillmeter key [--move-to-tpm]\n";

std::string lines(std::int64_t n) {
    return std::to_string(n) + (n == 1 ? " ledger line" : " ledger lines");
}

std::string describe(const Directories& directories) {
    const auto& data = directories.data;
    std::string out;
    auto keyId = Files::read(data / "key-id", 4096);
    if (keyId) {
        out += "Device key: " + Generations::kindName(Generations::format(data).value_or("")) +
               ", key id " + TerminalText::escaped(*keyId) + ", " +
               lines(Generations::ledgerLines(data)) + "\n";
    } else {
        out += "Device key: none yet (Quillmeter makes one when it starts)\n";
    }
    auto closed = Generations::closed(data);
    if (closed.empty()) {
        out += "Closed generations: none\n";
        return out;
    }
    out += "Closed generations (read by quillmeter verify and report):\n";
    for (const auto& g : closed) {
        out += "  " + std::to_string(g.number) + ": " + Generations::kindName(g.format) +
               ", key id " + TerminalText::escaped(g.keyId.empty() ? "unreadable" : g.keyId) +
               ", " + lines(g.lines) + " (" +
               TerminalText::escaped(std::filesystem::relative(g.dir, data).string()) + ")\n";
    }
    return out;
}

int moveToTPM(const KeyCommand::Environment& env, std::string& out, std::string& err) {
    const auto& data = env.directories.data;
    if (auto finished = Generations::finishInterrupted(data); !finished) {
        err += "quillmeter key: " + finished.error().description + "\n";
        return 1;
    }
    if (env.running && env.running()) {
        err +=
            "quillmeter key: Quillmeter is running; quit it first, so that the move cannot race "
            "its signer\n";
        return 1;
    }
    if (!Files::read(data / "key-id", 4096)) {
        err +=
            "quillmeter key: this device has no key yet; Quillmeter makes it in the TPM when it "
            "first starts\n";
        return 1;
    }
    const auto format = Generations::format(data);
    if (format == TPMAttestation::kFormat) {
        err += "quillmeter key: this device's key is in the TPM already\n";
        return 1;
    }
    if (auto problem = TPMAttestation::unusable(env.tcti)) {
        err += "quillmeter key: no usable TPM: " + *problem + "\n";
        return 1;
    }
    auto service = std::make_shared<TPMAttestation>(KeyStore(env.directories.keyStore),
                                                    env.settings.appIdentifier(), env.tcti);
    if (!service->isSupported()) {
        err += "quillmeter key: no usable TPM: it does not answer through " + env.tcti + "\n";
        return 1;
    }

    auto closed = Generations::close(data);
    if (!closed) {
        err += "quillmeter key: " + closed.error().description + "; nothing was moved\n";
        return 1;
    }
    const std::string where =
        (std::filesystem::path(Generations::kFolder) / std::to_string(*closed)).string();
    Log::line("quillmeter device key: the " + Generations::kindName(format.value_or("")) +
              " key's counts are closed as generation " + std::to_string(*closed) + " (" + where +
              "); a new key is made in the TPM");

    // The new identity is the signer's first start without a key: it makes the key in the
    // TPM, attests it and signs the first summary.
    Result<void> started = fail("not started");
    {
        SerialQueue queue("quillmeter.signer");
        Signer signer(queue, env.directories, env.settings, service);
        std::promise<Result<void>> promise;
        signer.start([&](Result<void> r) { promise.set_value(std::move(r)); });
        started = promise.get_future().get();
    }
    if (!started) {
        err += "quillmeter key: the earlier key's counts are kept in " + where +
               ", but the new key could not be made: " + started.error().description +
               "; Quillmeter makes one when it next starts\n";
        return 1;
    }
    out += "The " + Generations::kindName(format.value_or("")) +
           " key's ledger, summary and attestation are kept as closed generation " +
           std::to_string(*closed) + " (" + where + ").\n";
    out += describe(env.directories);
    out +=
        "Publishing: the gist names the earlier key; run quillmeter connect to publish from the "
        "new one.\n";
    return 0;
}

}  // namespace

int KeyCommand::run(const std::vector<std::string>& arguments, const Environment& environment,
                    std::string& out, std::string& err) {
    if (arguments.empty()) {
        if (auto finished = Generations::finishInterrupted(environment.directories.data);
            !finished) {
            err += "quillmeter key: " + finished.error().description + "\n";
        }
        out += describe(environment.directories);
        return 0;
    }
    if (arguments.size() == 1 && arguments[0] == "--move-to-tpm") {
        return moveToTPM(environment, out, err);
    }
    err += kKeyUsage;
    return 2;
}

int KeyCommand::main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 2, argv + argc);
    TPMAttestation::quietLibrary();
    Environment env;
    env.directories = Directories::fromEnvironment();
    env.settings = Settings::compiled();
    env.tcti = DeviceKey::tcti(std::getenv);
    const std::string bundleId = env.settings.bundleId;
    env.running = [bundleId] { return !RunningInstances::others(bundleId, ::getpid()).empty(); };
    std::string out;
    std::string err;
    int status = run(arguments, env, out, err);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    return status;
}

}  // namespace quillmeter
