#pragma once

#include <optional>
#include <string>
#include <string_view>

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
};

}  // namespace quillmeter
