#include "attest/TPMPublicArea.h"

#include "attest/TPMReader.h"

namespace quillmeter {

std::optional<TPMPublicArea> TPMPublicArea::parse(std::string_view bytes) {
    TPMReader in(bytes);
    TPMPublicArea area;
    area.type = in.u16();
    if (!in.ok() || area.type != kECC) return std::nullopt;
    area.nameAlg = in.u16();
    area.attributes = in.u32();
    area.authPolicy = in.sized();
    // TPMS_ECC_PARMS: symmetric definition (key bits and mode unless NULL), the scheme (a
    // hash unless NULL, and a count for ECDAA), the curve, the KDF (a hash unless NULL).
    area.symmetric = in.u16();
    if (area.symmetric != kNull) {
        in.u16();
        in.u16();
    }
    area.scheme = in.u16();
    if (area.scheme != kNull) {
        in.u16();
        if (area.scheme == 0x001A) in.u16();  // ECDAA's commit count
    }
    area.curve = in.u16();
    area.kdf = in.u16();
    if (area.kdf != kNull) in.u16();
    area.x = in.sized();
    area.y = in.sized();
    if (!in.done()) return std::nullopt;
    return area;
}

std::optional<std::string> TPMPublicArea::p256Point() const {
    if (curve != kNistP256 || x.size() != 32 || y.size() != 32) return std::nullopt;
    return "\x04" + x + y;
}

std::string TPMPublicArea::problem() const {
    if (type != kECC || curve != kNistP256 || !p256Point()) return "the key is not ECC P-256";
    if (nameAlg != kSHA256) return "the key is not named with SHA-256";
    if ((attributes & kFixedTPM) == 0) return "the key may leave its TPM (fixedTPM is clear)";
    if ((attributes & kFixedParent) == 0) {
        return "the key may move to another parent (fixedParent is clear)";
    }
    if ((attributes & kSensitiveDataOrigin) == 0) {
        return "the key was not made inside the TPM (sensitiveDataOrigin is clear)";
    }
    if ((attributes & kSign) == 0) return "the key cannot sign (sign is clear)";
    if ((attributes & kDecrypt) != 0) return "the key also decrypts (decrypt is set)";
    if ((attributes & kRestricted) != 0) return "the key is restricted";
    if (scheme != kNull) return "the key has a fixed signing scheme";
    return {};
}

}  // namespace quillmeter
