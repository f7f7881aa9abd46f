#include "app/DeviceKey.h"

#include "app/TPMVouching.h"
#include "attest/CBOR.h"
#include "attest/SoftwareAttestation.h"
#include "attest/tpm/TPMAttestation.h"
#include "platform/Crypto.h"
#include "platform/Files.h"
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

DeviceKey DeviceKey::choose(const Directories& directories, const std::string& tcti) {
    std::optional<std::string> format;
    std::string attestation;
    if (auto text = Files::read(directories.data / "attestation.b64")) {
        auto bytes = Crypto::fromBase64(*text);
        auto object = bytes ? CBOR::decode(*bytes) : std::nullopt;
        const CBOR* fmt = object ? (*object)["fmt"] : nullptr;
        if (fmt != nullptr && fmt->text() != nullptr) format = *fmt->text();
        if (bytes) attestation = std::move(*bytes);
    }
    const bool forced =
        Defaults(Defaults::standardFile(directories)).boolean(Defaults::Flag::softwareKey);
    DeviceKey chosen = decide(format, forced, [&] { return TPMAttestation::unusable(tcti); });
    // Whether a publishing server vouched for the TPM yet.
    if (chosen.description == "TPM") chosen.description = TPMVouching::describe(attestation);
    return chosen;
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
