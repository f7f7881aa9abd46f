#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmeter {

// The attestation a TPM signs when it certifies one of its objects (TPMS_ATTEST of type
// TPM_ST_ATTEST_CERTIFY, big-endian as the TPM marshals it). Pure logic; never throws.
struct TPMCertifyInfo {
    static constexpr std::uint32_t kMagic = 0xFF544347;  // TPM_GENERATED_VALUE
    static constexpr std::uint16_t kCertify = 0x8017;    // TPM_ST_ATTEST_CERTIFY

    std::uint32_t magic = 0;
    std::uint16_t type = 0;
    std::string qualifiedSigner;
    std::string extraData;
    std::uint64_t clock = 0;
    std::uint32_t resetCount = 0;
    std::uint32_t restartCount = 0;
    bool safe = false;
    std::uint64_t firmwareVersion = 0;
    std::string name;  // the certified object's name: its name algorithm ‖ digest of its area
    std::string qualifiedName;

    // A certify attestation that fills `bytes` exactly; none when it is truncated, longer, or
    // of another type. The magic is kept as read, for the verifier to check.
    static std::optional<TPMCertifyInfo> parse(std::string_view bytes);
};

}  // namespace quillmeter
