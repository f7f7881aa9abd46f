#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/OpenSSLPointers.h"
#include "platform/Result.h"

namespace quillmeter {

// An owned OpenSSL key (private or public).
using PKey = PKeyPtr;

// The few cryptographic primitives the system uses, over OpenSSL. Byte strings are
// std::string; nothing here throws.
class Crypto {
  public:
    using Digest = std::array<std::uint8_t, 32>;

    static Digest sha256(std::string_view bytes);
    static std::string sha256Bytes(std::string_view bytes);  // the digest as a 32-byte string
    static std::string hex(std::string_view bytes);          // lower-case
    // The digest of a whole file, read in pieces. Fails with "<path>: <reason>".
    static Result<Digest> sha256File(const std::filesystem::path& path);

    // Standard base64 with padding, no line breaks.
    static std::string base64(std::string_view bytes);
    // Strict: none for anything but standard padded base64 (no white space, no URL alphabet).
    static std::optional<std::string> fromBase64(std::string_view text);

    static Result<std::string> randomBytes(std::size_t count);

    // A new P-256 key pair.
    static Result<PKey> generateP256();
    // The 65-byte uncompressed point (0x04 ‖ X ‖ Y) of a P-256 key.
    static Result<std::string> p256PublicPoint(EVP_PKEY* key);
    // A P-256 public key from its 65-byte uncompressed point.
    static std::optional<PKey> p256FromPoint(std::string_view point);

    // DER ECDSA signature over SHA-256(message).
    static Result<std::string> signSHA256(EVP_PKEY* key, std::string_view message);
    // Whether `derSignature` is a valid ECDSA signature over SHA-256(message).
    static bool verifySHA256(EVP_PKEY* key, std::string_view message,
                             std::string_view derSignature);

    // Whether `signature` (64 bytes) is a valid Ed25519 signature (RFC 8032) of `message` under
    // the 32-byte public key `publicKey`. False for keys or signatures of the wrong length, for
    // a key that is no point of large order and for a signature whose R has small order.
    static bool verifyEd25519(std::string_view publicKey, std::string_view message,
                              std::string_view signature);
    // The 64-byte Ed25519 signature of `message` by an Ed25519 private key.
    static Result<std::string> signEd25519(EVP_PKEY* key, std::string_view message);

    // PKCS#8 PEM text of a private key, and back.
    static Result<std::string> privateKeyPEM(EVP_PKEY* key);
    static std::optional<PKey> privateKeyFromPEM(std::string_view pem);

    // The text of OpenSSL's most recent error, for error descriptions; clears the queue.
    static std::string lastError();
};

}  // namespace quillmeter
