#pragma once

#include <string>
#include <string_view>

#include "platform/Crypto.h"
#include "platform/Result.h"

namespace quillmeter {

// The certificate with which a party that checked a TPM vouches for its attestation key, in
// the shape WebAuthn's "tpm" attestation expects of it: X.509 v3, an empty subject, a
// critical subjectAltName naming the TPM's manufacturer, model and firmware version
// (directoryName with the TCG attributes 2.23.133.2.1-3), extended key usage
// tcg-kp-AIKCertificate (2.23.133.8.3), CA:FALSE, signed with ECDSA and SHA-256.
struct AttestationKeyCertificate {
    // What the TPM says of itself, as the subjectAltName carries it: "id:49424D00" for the
    // manufacturer, the model text, and "id:" with eight hex digits of the firmware version.
    struct TPM {
        std::string manufacturer;
        std::string model;
        std::string version;
    };

    // A certificate of the P-256 point `attestationKey`, valid from now for `days`, issued by
    // the holder of `issuerKey` whose own certificate is `issuerDER`.
    static Result<std::string> issue(std::string_view attestationKey, const TPM& tpm,
                                     EVP_PKEY* issuerKey, std::string_view issuerDER, int days);
};

}  // namespace quillmeter
