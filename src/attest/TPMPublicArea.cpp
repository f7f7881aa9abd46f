#include "attest/TPMPublicArea.h"

#include "attest/TPMReader.h"
#include "platform/Crypto.h"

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

namespace {

// What every key kept in a TPM for good has: P-256, named with SHA-256, made inside the TPM
// and bound to it and its parent, and able to sign but not decrypt.
std::string boundKeyProblem(const TPMPublicArea& area) {
    if (area.type != TPMPublicArea::kECC || area.curve != TPMPublicArea::kNistP256 ||
        !area.p256Point()) {
        return "the key is not ECC P-256";
    }
    if (area.nameAlg != TPMPublicArea::kSHA256) return "the key is not named with SHA-256";
    if ((area.attributes & TPMPublicArea::kFixedTPM) == 0) {
        return "the key may leave its TPM (fixedTPM is clear)";
    }
    if ((area.attributes & TPMPublicArea::kFixedParent) == 0) {
        return "the key may move to another parent (fixedParent is clear)";
    }
    if ((area.attributes & TPMPublicArea::kSensitiveDataOrigin) == 0) {
        return "the key was not made inside the TPM (sensitiveDataOrigin is clear)";
    }
    if ((area.attributes & TPMPublicArea::kSign) == 0) return "the key cannot sign (sign is clear)";
    if ((area.attributes & TPMPublicArea::kDecrypt) != 0) {
        return "the key also decrypts (decrypt is set)";
    }
    return {};
}

}  // namespace

std::string TPMPublicArea::name(std::string_view bytes) {
    return std::string("\x00\x0b", 2) + Crypto::sha256Bytes(bytes);
}

std::string TPMPublicArea::attestationKeyProblem() const {
    if (std::string why = boundKeyProblem(*this); !why.empty()) return why;
    if ((attributes & kRestricted) == 0) {
        return "the key signs anything it is given (restricted is clear)";
    }
    return {};
}

std::string TPMPublicArea::problem() const {
    if (std::string why = boundKeyProblem(*this); !why.empty()) return why;
    if ((attributes & kRestricted) != 0) return "the key is restricted";
    if (scheme != kNull) return "the key has a fixed signing scheme";
    return {};
}

}  // namespace quillmeter
