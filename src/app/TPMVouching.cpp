#include "app/TPMVouching.h"

#include <nlohmann/json.hpp>

#include "attest/AttestationObject.h"
#include "attest/CBOR.h"
#include "attest/TPMAttestationFormat.h"
#include "attest/tpm/TPMAttestation.h"
#include "platform/Crypto.h"
#include "platform/Files.h"
#include "platform/JSON.h"

namespace quillmeter {
namespace {

constexpr const char* kAttestationFile = "attestation.b64";

std::optional<std::string> storedAttestation(const Publisher::Context& context) {
    auto text = Files::read(context.dir / kAttestationFile);
    return text ? Crypto::fromBase64(*text) : std::nullopt;
}

bool isTPM(std::string_view attestation) {
    auto decoded = CBOR::decode(attestation);
    const CBOR* fmt = decoded ? (*decoded)["fmt"] : nullptr;
    return fmt != nullptr && fmt->text() != nullptr &&
           *fmt->text() == TPMAttestationFormat::kFormat;
}

// "TPM, vouched for by <issuer>" from the report's "hardware key (TPM), vouched for by ...".
std::string vouchedDescription(std::string_view attestation) {
    const std::string kind = AttestationObject::kind(attestation);
    const std::string prefix = "hardware key (TPM)";
    return kind.rfind(prefix, 0) == 0 ? "TPM" + kind.substr(prefix.size()) : kind;
}

}  // namespace

std::string TPMVouching::describe(std::string_view attestation) {
    if (isTPM(attestation) && TPMAttestationFormat::isVouched(attestation)) {
        return vouchedDescription(attestation);
    }
    return "TPM, not yet vouched for";
}

bool TPMVouching::needed(const Publisher::Context& context) {
    auto attestation = storedAttestation(context);
    return attestation && isTPM(*attestation) && !TPMAttestationFormat::isVouched(*attestation);
}

Result<std::string> TPMVouching::run(const Publisher::Context& context, TPMAttestation& tpm) {
    auto attestation = storedAttestation(context);
    if (!attestation || !isTPM(*attestation)) return fail("the device key is not a TPM key");
    auto endorsement = tpm.endorsementCertificate();
    if (!endorsement) return endorsement.error();
    auto attestationKey = tpm.attestationKey();
    if (!attestationKey) return attestationKey.error();

    Publisher::TPMDevice device;
    device.attestation = *attestation;
    device.endorsementCertificate = std::move(*endorsement);
    device.attestationKeyArea = std::move(attestationKey->publicArea);
    device.activate = [&](const std::string& blob, const std::string& secret) {
        return tpm.activateCredential(blob, secret);
    };
    auto x5c = Publisher::vouch(context, device);
    if (!x5c) return x5c.error();
    auto vouched = TPMAttestationFormat::vouched(*attestation, *x5c);
    if (!vouched) return fail("the device key is not a TPM key");
    // The server's certificate must be of the key that certified the device key: the walk
    // then holds, as verifiers will check it.
    const std::string keyId =
        Crypto::base64(Crypto::sha256Bytes(AttestationObject::attestedKey(*vouched).value_or("")));
    auto problems = AttestationObject::problems(*vouched, context.settings.appIdentifier(),
                                                context.settings.attestationTag, keyId);
    if (!problems.empty()) return fail("the vouched attestation does not verify: " + problems[0]);

    const std::string text = Crypto::base64(*vouched);
    if (auto saved = Files::replace(context.dir / kAttestationFile, text); !saved) {
        return saved.error();
    }
    // The summary carries the attestation as well.
    const auto summaryPath = context.dir / std::string(Publisher::summaryFile);
    if (auto summary = Files::read(summaryPath)) {
        auto document = JSON::parse(*summary);
        const std::string* summaryKey = document ? JSON::string(*document, "key_id") : nullptr;
        if (summaryKey != nullptr && *summaryKey == keyId) {
            (*document)["attestation"] = text;
            auto pretty = JSON::pretty(*document);
            if (!pretty) return pretty.error();
            if (auto saved = Files::replace(summaryPath, *pretty + "\n"); !saved) {
                return saved.error();
            }
        }
    }
    return vouchedDescription(*vouched);
}

}  // namespace quillmeter
