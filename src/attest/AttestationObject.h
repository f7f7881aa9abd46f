#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmeter {

// What the system reads from an attestation object: the attested public key and what vouches
// for it. Two formats: "quillmeter-software" (a self-signed certificate of a software key) and
// "tpm" (a key certified by a TPM; see TPMAttestationFormat).
class AttestationObject {
  public:
    // The attested public key. For "tpm", the P-256 point of "attStmt"."pubArea". Otherwise
    // the external representation of the public key of the leaf certificate (the first element
    // of "attStmt"."x5c"); for a P-256 key the 65-byte uncompressed point (0x04 ‖ X ‖ Y).
    // None when the object does not decode, has no such key, or its certificate does not parse.
    // Nothing is validated: the signer stored this attestation itself when it created the
    // key. Never throws.
    static std::optional<std::string> attestedKey(std::string_view object);

    // What a consistent attestation proves of its key, for reports: "hardware key (TPM),
    // vouched for by <issuer>", "hardware key (TPM), not yet vouched for" or "software key:
    // proves possession only". Read from the format and the chain alone: call it on an object
    // whose problems are none.
    static std::string kind(std::string_view object);

    // What a verifier finds wrong with an attestation object, in the order checked; empty
    // when it is consistent. For "tpm":
    //   - "attStmt" has "ver" "2.0", "alg" -7 (ECDSA with SHA-256) and the byte strings
    //     "pubArea", "certInfo" and "sig";
    //   - "pubArea" is an ECC P-256 key made in the TPM that only signs (fixedTPM,
    //     fixedParent, sensitiveDataOrigin and sign set; decrypt and restricted clear; no
    //     fixed scheme), and `keyId` is base64(SHA-256(its point));
    //   - "authData" is SHA-256(`appId`), flags 0x41, a zero counter, a zero authenticator
    //     id, the credential id SHA-256(point) behind its length and the point's COSE key;
    //   - "certInfo" is a TPM certify attestation (magic FF544347, type 8017) of the name
    //     000B ‖ SHA-256(pubArea) whose extraData is SHA-256(authData ‖ SHA-256(
    //     `attestationTag` ‖ `keyId`));
    //   - when "x5c" is there (a server vouched for the attestation key), "sig" verifies over
    //     certInfo under its first certificate's P-256 key, and that certificate is an
    //     attestation key's (extended key usage 2.23.133.8.3, not a CA). Without "x5c" nothing
    //     shows which TPM made the key: kind() says so.
    // For "quillmeter-software", possession of the key, not hardware:
    //   - "fmt" is "quillmeter-software" and there is a leaf certificate with a P-256 key Q;
    //   - `keyId` is base64(SHA-256(Q));
    //   - "authData" is 87 bytes: SHA-256(`appId`), flags, a zero counter, a zero
    //     authenticator id, credential id length 32 and credential id SHA-256(Q);
    //   - the certificate's signature verifies under Q (it is self-signed);
    //   - the nonce extension holds SHA-256(authData ‖ SHA-256(`attestationTag` ‖ `keyId`)),
    //     under the current identifier (as SEQUENCE { [1] EXPLICIT OCTET STRING }) or the one
    //     of earlier versions (as a bare OCTET STRING).
    // Each problem is one short English sentence. Never throws.
    static std::vector<std::string> problems(std::string_view object, std::string_view appId,
                                             std::string_view attestationTag,
                                             std::string_view keyId);
};

}  // namespace quillmeter
