#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmeter {

// The attestation object of a key kept in a TPM, in the shape of WebAuthn's "tpm" format:
// {"fmt": "tpm", "attStmt": {"alg": -7, "sig", "ver": "2.0", ["x5c",] "pubArea", "certInfo"},
// "authData"}. Writing and rewriting it is pure logic, shared by the service that talks to the
// TPM and by the verifiers, which never link the TPM's library.
struct TPMAttestationFormat {
    static constexpr const char* kFormat = "tpm";

    // The authenticator data of the attestation of the P-256 key `point`: SHA-256(app
    // identifier), flags 0x41, a zero counter, a zero authenticator id, the credential id
    // (SHA-256 of the point) behind its length, and the point's COSE EC2 key.
    static std::string authenticatorData(std::string_view appIdentifier, std::string_view point);

    // The attestation object of a key whose marshalled TPMT_PUBLIC is `pubArea`, from the
    // TPM's certification of it (`certInfo`, and the DER ECDSA signature `sig` by the
    // attestation key).
    static std::string attestationObject(std::string_view authData, std::string_view pubArea,
                                         std::string_view certInfo, std::string_view sig,
                                         const std::vector<std::string>& x5c = {});

    // `object` with the certificate chain `x5c` (the attestation key's certificate first) in
    // its statement: the attestation once a party has vouched for the attestation key.
    // None when `object` is not a "tpm" attestation.
    static std::optional<std::string> vouched(std::string_view object,
                                              const std::vector<std::string>& x5c);

    // Whether `object` is a "tpm" attestation that carries a certificate chain.
    static bool isVouched(std::string_view object);
};

}  // namespace quillmeter
