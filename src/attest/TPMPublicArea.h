#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmeter {

// The public area of a TPM object (TPMT_PUBLIC, big-endian as the TPM marshals it), read for
// ECC keys only: what a verifier needs to decide whether a key lives in a TPM and which key
// it is. Pure logic; never throws.
struct TPMPublicArea {
    // Algorithm identifiers and object attributes, as the TPM numbers them.
    static constexpr std::uint16_t kECC = 0x0023;
    static constexpr std::uint16_t kSHA256 = 0x000B;
    static constexpr std::uint16_t kNull = 0x0010;
    static constexpr std::uint16_t kECDSA = 0x0018;
    static constexpr std::uint16_t kNistP256 = 0x0003;
    static constexpr std::uint32_t kFixedTPM = 0x00000002;
    static constexpr std::uint32_t kFixedParent = 0x00000010;
    static constexpr std::uint32_t kSensitiveDataOrigin = 0x00000020;
    static constexpr std::uint32_t kUserWithAuth = 0x00000040;
    static constexpr std::uint32_t kNoDA = 0x00000400;
    static constexpr std::uint32_t kRestricted = 0x00010000;
    static constexpr std::uint32_t kDecrypt = 0x00020000;
    static constexpr std::uint32_t kSign = 0x00040000;

    std::uint16_t type = 0;
    std::uint16_t nameAlg = 0;
    std::uint32_t attributes = 0;
    std::string authPolicy;
    std::uint16_t symmetric = 0;  // the symmetric algorithm; kNull for a signing key
    std::uint16_t scheme = 0;     // the signing scheme; kNull when given with each signature
    std::uint16_t curve = 0;
    std::uint16_t kdf = 0;
    std::string x;
    std::string y;

    // An ECC public area that fills `bytes` exactly; none for any other type, a truncated or
    // longer input, or fields that do not parse.
    static std::optional<TPMPublicArea> parse(std::string_view bytes);

    // The uncompressed point 0x04 ‖ X ‖ Y when the key is on P-256 with 32-byte coordinates.
    std::optional<std::string> p256Point() const;

    // What keeps this key from being a device key that never left its TPM, in one short
    // English sentence each: an ECC P-256 key named with SHA-256 that was made inside the TPM
    // (fixedTPM, fixedParent, sensitiveDataOrigin), signs (sign) and nothing else (neither
    // decrypt nor restricted), with the scheme left to each signature. Empty when none.
    std::string problem() const;

    // What keeps this key from being an attestation key that never left its TPM, in one short
    // English sentence: an ECC P-256 key named with SHA-256, made inside the TPM (fixedTPM,
    // fixedParent, sensitiveDataOrigin) that signs only what the TPM itself made (sign and
    // restricted, not decrypt). Empty when none.
    std::string attestationKeyProblem() const;

    // The TPM's name of the object whose marshalled public area is `bytes` (of any type): its
    // name algorithm, SHA-256, then the SHA-256 of the bytes.
    static std::string name(std::string_view bytes);
};

}  // namespace quillmeter
