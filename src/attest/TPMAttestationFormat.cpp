#include "attest/TPMAttestationFormat.h"

#include <cstdint>

#include "attest/BigEndian.h"
#include "attest/CBOR.h"
#include "attest/CBOREncoder.h"
#include "platform/Crypto.h"

namespace quillmeter {
namespace {

// The COSE EC2 key of a P-256 point (RFC 9053): {1: 2, 3: -7, -1: 1, -2: x, -3: y}, keys in
// the deterministic order.
std::string coseKey(std::string_view point) {
    CBOREncoder cose;
    cose.map(5);
    cose.integer(1).integer(2);
    cose.integer(3).integer(-7);
    cose.integer(-1).integer(1);
    cose.integer(-2).bytes(point.substr(1, 32));
    cose.integer(-3).bytes(point.substr(33, 32));
    return std::move(cose).data();
}

// The statement of a "tpm" attestation object, or null.
const CBOR* tpmStatement(const std::optional<CBOR>& decoded) {
    const CBOR* fmt = decoded ? (*decoded)["fmt"] : nullptr;
    if (fmt == nullptr || fmt->text() == nullptr || *fmt->text() != TPMAttestationFormat::kFormat) {
        return nullptr;
    }
    return (*decoded)["attStmt"];
}

}  // namespace

std::string TPMAttestationFormat::authenticatorData(std::string_view appIdentifier,
                                                    std::string_view point) {
    std::string authData = Crypto::sha256Bytes(appIdentifier);
    authData.push_back(0x41);          // user present, attested credential data included
    appendBigEndian(authData, 0, 4);   // counter
    authData.append(16, '\0');         // authenticator id
    appendBigEndian(authData, 32, 2);  // credential id length
    authData += Crypto::sha256Bytes(point);
    authData += coseKey(point);
    return authData;
}

std::string TPMAttestationFormat::attestationObject(std::string_view authData,
                                                    std::string_view pubArea,
                                                    std::string_view certInfo, std::string_view sig,
                                                    const std::vector<std::string>& x5c) {
    // Members in the deterministic order: shorter keys first, then bytewise.
    CBOREncoder cbor;
    cbor.map(3);
    cbor.text("fmt").text(kFormat);
    cbor.text("attStmt").map(x5c.empty() ? 5 : 6);
    cbor.text("alg").integer(-7);
    cbor.text("sig").bytes(sig);
    cbor.text("ver").text("2.0");
    if (!x5c.empty()) {
        cbor.text("x5c").array(x5c.size());
        for (const std::string& der : x5c) cbor.bytes(der);
    }
    cbor.text("pubArea").bytes(pubArea);
    cbor.text("certInfo").bytes(certInfo);
    cbor.text("authData").bytes(authData);
    return std::move(cbor).data();
}

std::optional<std::string> TPMAttestationFormat::vouched(std::string_view object,
                                                         const std::vector<std::string>& x5c) {
    auto decoded = CBOR::decode(object);
    const CBOR* statement = tpmStatement(decoded);
    const CBOR* authData = statement != nullptr ? (*decoded)["authData"] : nullptr;
    if (authData == nullptr || authData->bytes() == nullptr) return std::nullopt;
    auto member = [&](const char* name) -> const std::string* {
        const CBOR* m = (*statement)[name];
        return m != nullptr ? m->bytes() : nullptr;
    };
    const std::string* pubArea = member("pubArea");
    const std::string* certInfo = member("certInfo");
    const std::string* sig = member("sig");
    if (pubArea == nullptr || certInfo == nullptr || sig == nullptr) return std::nullopt;
    return attestationObject(*authData->bytes(), *pubArea, *certInfo, *sig, x5c);
}

bool TPMAttestationFormat::isVouched(std::string_view object) {
    auto decoded = CBOR::decode(object);
    const CBOR* statement = tpmStatement(decoded);
    const CBOR* chain = statement != nullptr ? (*statement)["x5c"] : nullptr;
    return chain != nullptr && chain->array() != nullptr && !chain->array()->empty();
}

}  // namespace quillmeter
