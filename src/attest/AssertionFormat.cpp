#include "attest/AssertionFormat.h"

#include "attest/BigEndian.h"
#include "attest/CBOREncoder.h"

namespace quillmeter {

std::string AssertionFormat::authenticatorData(std::string_view appIdHash, std::uint32_t counter) {
    std::string data(appIdHash);
    data.push_back(0x01);  // flags: user present
    appendBigEndian(data, counter, 4);
    return data;
}

std::string AssertionFormat::encode(std::string_view signature,
                                    std::string_view authenticatorData) {
    CBOREncoder cbor;
    cbor.map(2);
    cbor.text("signature").bytes(signature);
    cbor.text("authenticatorData").bytes(authenticatorData);
    return std::move(cbor).data();
}

}  // namespace quillmeter
