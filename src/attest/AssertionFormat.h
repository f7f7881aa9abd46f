#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmeter {

// An assertion as every attestation service writes it (AssertionVerifier reads it): the
// authenticator data it signs, and the CBOR map that carries both.
struct AssertionFormat {
    // `appIdHash` (SHA-256 of the app identifier), the flags (user present) and `counter`,
    // most significant byte first: 37 bytes.
    static std::string authenticatorData(std::string_view appIdHash, std::uint32_t counter);
    // The CBOR map {"signature": `signature`, "authenticatorData": `authenticatorData`}.
    static std::string encode(std::string_view signature, std::string_view authenticatorData);
};

}  // namespace quillmeter
