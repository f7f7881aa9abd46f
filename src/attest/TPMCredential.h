#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/Result.h"

namespace quillmeter {

// TPM2_MakeCredential done in software, by the party that checks a TPM: `secret` wrapped so
// that only the TPM holding the endorsement key can unwrap it, and only for the object of
// the given name (TPM2_ActivateCredential). Needs nothing but public inputs, which is why a
// live exchange is what convinces.
//
// For an RSA endorsement key: a random seed encrypted with RSA-OAEP (SHA-256, label
// "IDENTITY"); from the seed, KDFa gives the AES-128 key ("STORAGE", the name) that encrypts
// the secret (as a TPM2B, CFB mode, zero IV) and the HMAC key ("INTEGRITY") of the outer HMAC
// over the encrypted secret and the name.
struct TPMCredential {
    std::string credentialBlob;   // the contents of TPM2B_ID_OBJECT
    std::string encryptedSecret;  // the contents of TPM2B_ENCRYPTED_SECRET

    // The credential of `secret` (at most 32 bytes) for the object named `name` in the TPM
    // whose endorsement key (RSA, named with SHA-256) is `endorsementKey`.
    static Result<TPMCredential> make(EVP_PKEY* endorsementKey, std::string_view name,
                                      std::string_view secret);

    // The TPM's key derivation KDFa with HMAC-SHA-256: `bits` of key from `key`, the label
    // (its terminating zero included) and the two contexts.
    static std::string kdfa(std::string_view key, std::string_view label, std::string_view contextU,
                            std::string_view contextV, std::size_t bits);
};

}  // namespace quillmeter
