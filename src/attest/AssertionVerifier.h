#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/Crypto.h"
#include "platform/OpenSSLPointers.h"

namespace quillmeter {

// Checks assertions (base64 of the CBOR map {"signature", "authenticatorData"}) against one
// attested P-256 public key and one app identifier. The OpenSSL verification context is
// prepared once, so each check costs the signature verification itself and little more: the
// summary runs one per ledger line.
//
// An assertion is valid for `signedBytes` when its authenticator data (at least 37 bytes)
// opens with SHA-256(app identifier) and its DER signature is a valid ECDSA P-256 signature
// with SHA-256 over the nonce SHA-256(authenticatorData ‖ SHA-256(signedBytes)). The counter
// is bytes 33-36 of the authenticator data, big-endian; the flags byte is not examined.
//
// Pure logic: no I/O, no threads. Not safe for use by two threads at once.
class AssertionVerifier {
  public:
    // Why an assertion is not valid; `none` when it is.
    enum class Failure {
        none,
        noKey,                 // there is no usable public key to check against
        notBase64,             // the text is not strict padded base64
        notMap,                // the bytes are not a CBOR map
        badAuthenticatorData,  // "authenticatorData" missing, not bytes, or under 37 bytes
        badSignatureEncoding,  // "signature" missing, not bytes, or not one DER ECDSA-Sig-Value
        otherApp,              // the authenticator data is not for this app identifier
        badSignature,          // the signature does not verify under the key
    };

    struct Checked {
        Failure failure = Failure::none;
        std::uint32_t counter = 0;  // meaningful only without a failure
        bool valid() const { return failure == Failure::none; }
    };

    // `key` may be null: every check then fails with noKey.
    AssertionVerifier(EVP_PKEY* key, std::string_view appId);

    Checked check(std::string_view signedBytes, std::string_view assertionText) const;

    // A short English description of a failure, for reports.
    static std::string_view describe(Failure failure);

  private:
    bool hash(std::initializer_list<std::string_view> parts, Crypto::Digest& out) const;

    std::string appIdHash_;
    PKeyCtxPtr ctx_;
    MDPtr md_{EVP_MD_fetch(nullptr, "SHA256", nullptr)};
    MDCtxPtr mdCtx_{EVP_MD_CTX_new()};
};

}  // namespace quillmeter
