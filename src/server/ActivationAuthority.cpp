#include "server/ActivationAuthority.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "attest/CBOR.h"
#include "attest/TPMAttestationFormat.h"
#include "platform/Files.h"
#include "platform/OpenSSLPointers.h"

namespace quillmeter {
namespace {

Error authorityError(const std::filesystem::path& file, const std::string& what) {
    return fail("--activation-key: " + file.string() + ": " + what);
}

X509Ptr parse(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error();
    return cert;
}

Result<std::string> toDER(X509* cert) {
    int length = i2d_X509(cert, nullptr);
    if (length <= 0) return fail("the certificate does not encode: " + Crypto::lastError());
    std::string der(static_cast<std::size_t>(length), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cert, &out);
    return der;
}

bool addExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A self-signed CA certificate of `key` for twenty years, named after the server's pages'
// host.
Result<std::string> selfSigned(EVP_PKEY* key, const std::string& publicURL) {
    X509Ptr cert(X509_new());
    auto serialBytes = Crypto::randomBytes(16);
    if (!serialBytes) return serialBytes.error();
    (*serialBytes)[0] = static_cast<char>((*serialBytes)[0] & 0x7f);
    BignumPtr serial(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(serialBytes->data()), 16, nullptr));
    const std::string commonName = "Quillmeter TPM activation";
    // The pages' host: "https://usage.example.org/" gives "usage.example.org".
    std::string unit = publicURL.substr(std::min(publicURL.size(), publicURL.find("://") + 3));
    unit = unit.substr(0, std::min<std::size_t>(64, unit.find('/')));
    if (unit.empty()) unit = "quillmeter-server";
    X509_NAME* name = cert ? X509_get_subject_name(cert.get()) : nullptr;
    if (!cert || !serial || X509_set_version(cert.get(), 2) != 1 ||
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.data()),
                                   static_cast<int>(commonName.size()), -1, 0) != 1 ||
        X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(unit.data()),
                                   static_cast<int>(unit.size()), -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 20L * 365 * 86400) == nullptr ||
        X509_set_pubkey(cert.get(), key) != 1 ||
        !addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
        !addExtension(cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
        !addExtension(cert.get(), NID_subject_key_identifier, "hash") ||
        X509_sign(cert.get(), key, EVP_sha256()) <= 0) {
        return fail("making the certificate: " + Crypto::lastError());
    }
    return toDER(cert.get());
}

Result<std::string> certificatePEM(std::string_view der) {
    X509Ptr cert = parse(der);
    BIOPtr bio(BIO_new(BIO_s_mem()));
    if (!cert || !bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) {
        return fail("the certificate does not encode: " + Crypto::lastError());
    }
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

Result<ActivationAuthority> ActivationAuthority::open(const std::filesystem::path& file,
                                                      const std::string& publicURL) {
    auto existing = Files::readIfPresent(file);
    if (!existing) return authorityError(file, existing.error().description);
    ActivationAuthority authority;
    if (!*existing) {
        auto key = Crypto::generateP256();
        if (!key) return authorityError(file, key.error().description);
        auto der = selfSigned(key->get(), publicURL);
        if (!der) return authorityError(file, der.error().description);
        auto keyPEM = Crypto::privateKeyPEM(key->get());
        auto certPEM = certificatePEM(*der);
        if (!keyPEM || !certPEM) return authorityError(file, "the key does not encode");
        if (auto saved = Files::replace(file, *keyPEM + *certPEM, 0600); !saved) {
            return authorityError(file, saved.error().description);
        }
        authority.key_.reset(key->release(), EVP_PKEY_free);
        authority.certificateDER_ = std::move(*der);
        return authority;
    }
    const std::string& pem = **existing;
    auto key = Crypto::privateKeyFromPEM(pem);
    BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    if (!key || !cert) return authorityError(file, "holds no key and certificate");
    if (X509_check_private_key(cert.get(), key->get()) != 1) {
        ERR_clear_error();
        return authorityError(file, "the certificate is not the key's");
    }
    auto der = toDER(cert.get());
    if (!der) return authorityError(file, der.error().description);
    authority.key_.reset(key->release(), EVP_PKEY_free);
    authority.certificateDER_ = std::move(*der);
    return authority;
}

Result<std::string> ActivationAuthority::issue(std::string_view point,
                                               const AttestationKeyCertificate::TPM& tpm,
                                               int days) const {
    return AttestationKeyCertificate::issue(point, tpm, key_.get(), certificateDER_, days);
}

bool ActivationAuthority::vouches(std::string_view attestation) const {
    auto decoded = CBOR::decode(attestation);
    const CBOR* fmt = decoded ? (*decoded)["fmt"] : nullptr;
    const CBOR* statement = decoded ? (*decoded)["attStmt"] : nullptr;
    const CBOR* chain = statement != nullptr ? (*statement)["x5c"] : nullptr;
    const CBOR::Array* certificates = chain != nullptr ? chain->array() : nullptr;
    if (fmt == nullptr || fmt->text() == nullptr || *fmt->text() != TPMAttestationFormat::kFormat ||
        certificates == nullptr || certificates->empty() ||
        certificates->front().bytes() == nullptr) {
        return false;
    }
    X509Ptr leaf = parse(*certificates->front().bytes());
    const bool signedHere = leaf && X509_verify(leaf.get(), key_.get()) == 1;
    ERR_clear_error();
    return signedHere;
}

}  // namespace quillmeter
