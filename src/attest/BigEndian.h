#pragma once

#include <cstdint>
#include <string>

namespace quillmeter {

// Appends the low `bytes` bytes of `value`, most significant first, as the TPM and WebAuthn
// structures lay out their integers.
inline void appendBigEndian(std::string& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace quillmeter
