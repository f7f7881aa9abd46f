#include "attest/TPMCertifyInfo.h"

#include "attest/TPMReader.h"

namespace quillmeter {

std::optional<TPMCertifyInfo> TPMCertifyInfo::parse(std::string_view bytes) {
    TPMReader in(bytes);
    TPMCertifyInfo info;
    info.magic = in.u32();
    info.type = in.u16();
    if (!in.ok() || info.type != kCertify) return std::nullopt;
    info.qualifiedSigner = in.sized();
    info.extraData = in.sized();
    info.clock = in.u64();
    info.resetCount = in.u32();
    info.restartCount = in.u32();
    info.safe = in.u8() != 0;
    info.firmwareVersion = in.u64();
    info.name = in.sized();
    info.qualifiedName = in.sized();
    if (!in.done()) return std::nullopt;
    return info;
}

}  // namespace quillmeter
