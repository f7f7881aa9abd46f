#include "ledger/AttestationObject.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <memory>

#include "ledger/CBOR.h"
#include "platform/OpenSSLPointers.h"

namespace quillmeter {
std::optional<std::string> AttestationObject::attestedKey(std::string_view object) {
    auto decoded = CBOR::decode(object);
    if (!decoded) return std::nullopt;
    const CBOR* statement = (*decoded)["attStmt"];
    const CBOR* chain = statement != nullptr ? (*statement)["x5c"] : nullptr;
    const CBOR::Array* certificates = chain != nullptr ? chain->array() : nullptr;
    if (certificates == nullptr || certificates->empty()) return std::nullopt;
    const std::string* der = certificates->front().bytes();
    if (der == nullptr) return std::nullopt;

    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
    EVP_PKEY* key = cert ? X509_get0_pubkey(cert.get()) : nullptr;
    // i2d_PublicKey gives the key's raw form: the encoded point for an EC key (in the
    // certificate's own point form), PKCS#1 for RSA.
    int length = key != nullptr ? i2d_PublicKey(key, nullptr) : 0;
    if (length <= 0) {
        ERR_clear_error();
        return std::nullopt;
    }
    std::string out(static_cast<size_t>(length), '\0');
    auto* q = reinterpret_cast<unsigned char*>(out.data());
    if (i2d_PublicKey(key, &q) != length) {
        ERR_clear_error();
        return std::nullopt;
    }
    return out;
}

}  // namespace quillmeter
