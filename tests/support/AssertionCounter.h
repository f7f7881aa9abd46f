#pragma once

#include <cstdint>
#include <string>

#include "attest/CBOR.h"
#include "platform/Crypto.h"

namespace quillmeter::test {

// The signature counter of a base64 assertion: bytes 33 to 36 of its authenticator data,
// big-endian. The assertion is one the program made, so a malformed one is a test's fault.
inline std::uint32_t assertionCounter(const std::string& base64) {
    auto assertion = CBOR::decode(*Crypto::fromBase64(base64));
    const std::string& authData = *(*assertion)["authenticatorData"]->bytes();
    std::uint32_t counter = 0;
    for (int i = 33; i < 37; ++i) counter = (counter << 8) | static_cast<std::uint8_t>(authData[i]);
    return counter;
}

}  // namespace quillmeter::test
