#include "app/DeviceKey.h"

#include "app/TPMVouching.h"
#include "attest/SoftwareAttestation.h"
#include "attest/tpm/TPMAttestation.h"
#include "ledger/Generations.h"
#include "platform/Crypto.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "session/Defaults.h"

namespace quillmeter {

std::string DeviceKey::tcti(const std::function<const char*(const char*)>& getenv) {
    const char* value = getenv("QUILLMETER_TPM_TCTI");
    return value != nullptr && *value != '\0' ? value : TPMAttestation::kDeviceTCTI;
}

DeviceKey DeviceKey::decide(const std::optional<std::string>& existingFormat, bool softwareForced,
                            const std::function<std::optional<std::string>()>& tpmProblem) {
    if (existingFormat == SoftwareAttestation::kFormat) {
        return {Kind::software, "software (this device's counts are signed by its software key)"};
    }
    if (existingFormat == TPMAttestation::kFormat) {
        if (auto problem = tpmProblem()) return {Kind::tpm, "TPM, unavailable: " + *problem};
        return {Kind::tpm, "TPM"};
    }
    if (softwareForced) return {Kind::software, "software (the setting softwareKey is on)"};
    if (auto problem = tpmProblem()) return {Kind::software, "software (" + *problem + ")"};
    return {Kind::tpm, "TPM"};
}

DeviceKey DeviceKey::choose(const Directories& directories, const Settings& settings,
                            const std::string& tcti, bool alone) {
    const auto& data = directories.data;
    // A move to a new key that a crash interrupted is finished before anything reads the key.
    if (auto finished = alone ? Generations::finishInterrupted(data) : Result<void>(); !finished) {
        Log::line("quillmeter device key: " + finished.error().description);
    }
    std::optional<std::string> format = Generations::format(data);
    std::string cleared;
    auto keyId = Files::read(data / "key-id", 4096);
    if (alone && format == TPMAttestation::kFormat && keyId && !TPMAttestation::unusable(tcti)) {
        // A cleared TPM no longer holds the key: the device needs a new identity, and the
        // earlier one's counts are kept, never overwritten.
        TPMAttestation tpm(KeyStore(directories.keyStore), settings.appIdentifier(), tcti);
        auto loaded = tpm.loadKey(*keyId);
        if (!loaded && is(loaded.error(), TPMAttestation::Failure::keyGone)) {
            auto closed = Generations::close(data);
            if (closed) {
                format.reset();
                cleared =
                    "; a new identity: the TPM was cleared and no longer holds the "
                    "earlier key, whose counts are kept as closed generation " +
                    std::to_string(*closed) + " (" + std::string(Generations::kFolder) + "/" +
                    std::to_string(*closed) + ")";
            } else {
                cleared =
                    "; the TPM was cleared, and the earlier key's counts could not be "
                    "closed: " +
                    closed.error().description;
            }
        }
    }
    const bool forced =
        Defaults(Defaults::standardFile(directories)).boolean(Defaults::Flag::softwareKey);
    DeviceKey key = decide(format, forced, [&] { return TPMAttestation::unusable(tcti); });
    if (key.description == "TPM") {
        // Whether a publishing server vouched for the TPM key yet.
        std::string attestation;
        if (auto text = Files::read(data / "attestation.b64")) {
            if (auto bytes = Crypto::fromBase64(*text)) attestation = std::move(*bytes);
        }
        key.description = TPMVouching::describe(attestation);
    }
    key.description += cleared;
    return key;
}

std::shared_ptr<AttestationService> DeviceKey::service(const Directories& directories,
                                                       const Settings& settings,
                                                       const std::string& tcti) const {
    if (kind == Kind::tpm) {
        return std::make_shared<TPMAttestation>(KeyStore(directories.keyStore),
                                                settings.appIdentifier(), tcti);
    }
    return std::make_shared<SoftwareAttestation>(KeyStore(directories.keyStore),
                                                 settings.appIdentifier());
}

}  // namespace quillmeter
