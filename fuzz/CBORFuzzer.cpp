// Decodes arbitrary bytes as CBOR and as an attestation object; must never throw or crash.
// Whatever decodes must encode again (in the shortest form) to bytes that decode to the same
// value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "FuzzInput.h"
#include "attest/AttestationObject.h"
#include "attest/CBOR.h"
#include "attest/CBOREncoder.h"

namespace quillmeter::fuzz::cbor {

namespace {

void encode(const quillmeter::CBOR& item, quillmeter::CBOREncoder& out) {
    using quillmeter::CBOR;
    if (const auto* n = item.uint()) {
        out.uint(*n);
    } else if (const auto* b = item.bytes()) {
        out.bytes(*b);
    } else if (const auto* t = item.text()) {
        out.text(*t);
    } else if (const auto* a = item.array()) {
        out.array(a->size());
        for (const CBOR& element : *a) encode(element, out);
    } else if (const auto* m = item.map()) {
        out.map(m->size());
        for (const auto& [key, value] : *m) {
            out.text(key);
            encode(value, out);
        }
    }
}

}  // namespace

QUILLMETER_FUZZ_TARGET(CBOR) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto item = quillmeter::CBOR::decode(bytes);
    if (item) {
        quillmeter::CBOREncoder out;
        encode(*item, out);
        auto again = quillmeter::CBOR::decode(out.data());
        if (!again || !(*again == *item)) std::abort();
    }
    (void)quillmeter::AttestationObject::attestedKey(bytes);
    return 0;
}

}  // namespace quillmeter::fuzz::cbor
