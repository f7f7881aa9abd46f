#include "attest/AssertionVerifier.h"

#include <openssl/ecdsa.h>
#include <openssl/err.h>

#include <memory>

#include "attest/CBOR.h"

namespace quillmeter {
namespace {

// An ASN.1 SEQUENCE of the two INTEGERs r and s, in DER, and nothing after it.
bool isDERSignature(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSASigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!sig) {
        ERR_clear_error();
        return false;
    }
    return p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
}

std::string_view view(const Crypto::Digest& d) {
    return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
}

}  // namespace

AssertionVerifier::AssertionVerifier(EVP_PKEY* key, std::string_view appId)
    : appIdHash_(Crypto::sha256Bytes(appId)) {
    if (key == nullptr) return;
    ctx_.reset(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx_ || EVP_PKEY_verify_init(ctx_.get()) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx_.get(), EVP_sha256()) != 1) {
        ctx_.reset();
        ERR_clear_error();
    }
}

AssertionVerifier::Checked AssertionVerifier::check(std::string_view signedBytes,
                                                    std::string_view assertionText) const {
    if (!ctx_) return {Failure::noKey};
    auto assertion = Crypto::fromBase64(assertionText);
    if (!assertion) return {Failure::notBase64};
    auto object = CBOR::decode(*assertion);
    if (!object || object->map() == nullptr) return {Failure::notMap};
    const CBOR* authMember = (*object)["authenticatorData"];
    const std::string* authData = authMember != nullptr ? authMember->bytes() : nullptr;
    if (authData == nullptr || authData->size() < 37) return {Failure::badAuthenticatorData};
    const CBOR* sigMember = (*object)["signature"];
    const std::string* signature = sigMember != nullptr ? sigMember->bytes() : nullptr;
    if (signature == nullptr || !isDERSignature(*signature)) {
        return {Failure::badSignatureEncoding};
    }
    if (std::string_view(*authData).substr(0, 32) != appIdHash_) return {Failure::otherApp};

    // The signed message is the 32-byte nonce SHA-256(authenticatorData ‖ clientDataHash);
    // ECDSA with SHA-256 hashes it once more.
    Crypto::Digest clientDataHash{};
    Crypto::Digest nonce{};
    Crypto::Digest digest{};
    if (!hash({signedBytes}, clientDataHash) || !hash({*authData, view(clientDataHash)}, nonce) ||
        !hash({view(nonce)}, digest)) {
        return {Failure::badSignature};
    }
    int ok = EVP_PKEY_verify(ctx_.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                             signature->size(), digest.data(), digest.size());
    if (ok != 1) {
        ERR_clear_error();
        return {Failure::badSignature};
    }

    std::uint32_t counter = 0;
    for (int i = 33; i < 37; ++i) {
        counter = (counter << 8) | static_cast<std::uint8_t>((*authData)[static_cast<size_t>(i)]);
    }
    return {Failure::none, counter};
}

std::string_view AssertionVerifier::describe(Failure failure) {
    switch (failure) {
        case Failure::none:
            return "valid";
        case Failure::noKey:
            return "no attested key to check it against";
        case Failure::notBase64:
            return "the assertion is not base64";
        case Failure::notMap:
            return "the assertion is not a CBOR map";
        case Failure::badAuthenticatorData:
            return "the assertion has no authenticator data of 37 bytes or more";
        case Failure::badSignatureEncoding:
            return "the assertion's signature is not a DER ECDSA signature";
        case Failure::otherApp:
            return "the assertion was made for another app identifier";
        case Failure::badSignature:
            return "the signature does not verify under the attested key";
    }
    return "invalid";
}

// SHA-256 of the concatenated parts, with the digest fetched once and its context reused
// (OpenSSL's one-shot call fetches the algorithm anew each time).
bool AssertionVerifier::hash(std::initializer_list<std::string_view> parts,
                             Crypto::Digest& out) const {
    if (!md_ || !mdCtx_ || EVP_DigestInit_ex2(mdCtx_.get(), md_.get(), nullptr) != 1) {
        return false;
    }
    for (std::string_view part : parts) {
        if (EVP_DigestUpdate(mdCtx_.get(), part.data(), part.size()) != 1) return false;
    }
    return EVP_DigestFinal_ex(mdCtx_.get(), out.data(), nullptr) == 1;
}

}  // namespace quillmeter
