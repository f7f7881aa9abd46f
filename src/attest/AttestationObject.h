#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmeter {

// What the system reads from an attestation object: the attested public key.
class AttestationObject {
  public:
    // The external representation of the public key of the leaf certificate (the first
    // element of "attStmt"."x5c"); for a P-256 key the 65-byte uncompressed point
    // (0x04 ‖ X ‖ Y). None when the object does not decode, has no such certificate, or the
    // certificate does not parse or has no key. The certificate is not validated: the signer
    // stored this attestation itself when it created the key. Never throws.
    static std::optional<std::string> attestedKey(std::string_view object);

    // What a verifier finds wrong with an attestation object, in the order checked; empty
    // when it is consistent. It proves possession of the key, not hardware:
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
