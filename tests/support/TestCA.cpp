#include "support/TestCA.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include "platform/OpenSSLPointers.h"

namespace quillmeter::test {

namespace {

void need(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("TestCA: ") + what);
}

EVP_PKEY* newKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    need(key != nullptr, "key generation");
    return key;
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    need(ext != nullptr, "extension");
    X509_add_ext(certificate, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `key` named `commonName`, not yet signed; `issuer` null for a root.
X509* newCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer) {
    X509* c = X509_new();
    need(c != nullptr, "certificate");
    X509_set_version(c, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    return c;
}

std::string der(X509* c) {
    unsigned char* out = nullptr;
    int n = i2d_X509(c, &out);
    need(n > 0, "DER encoding");
    std::string bytes(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    OPENSSL_free(out);
    return bytes;
}

template <typename F>
std::string pem(F&& write) {
    BIO* bio = BIO_new(BIO_s_mem());
    need(bio != nullptr && write(bio) == 1, "PEM encoding");
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return text;
}

X509* newRoot(EVP_PKEY* key, const std::string& commonName) {
    X509* c = newCertificate(key, commonName, nullptr);
    addExtension(c, c, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(c, c, NID_subject_key_identifier, "hash");
    need(X509_sign(c, key, EVP_sha256()) > 0, "signing");
    return c;
}

bool isAddress(const std::string& host) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

TestCA::TestCA(const std::string& commonName) {
    key_ = newKey();
    certificate_ = newRoot(key_, commonName);
    der_ = der(certificate_);
    pem_ = pem([&](BIO* b) { return PEM_write_bio_X509(b, certificate_); });
}

TestCA::~TestCA() {
    X509_free(certificate_);
    EVP_PKEY_free(key_);
}

TestCA::Leaf TestCA::issue(const std::vector<std::string>& hosts) const {
    need(!hosts.empty(), "a leaf needs a host");
    PKeyPtr key(newKey());
    X509Ptr c(newCertificate(key.get(), hosts[0], certificate_));
    std::string names;
    for (const std::string& host : hosts) {
        if (!names.empty()) names += ",";
        names += (isAddress(host) ? "IP:" : "DNS:") + host;
    }
    addExtension(c.get(), certificate_, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(c.get(), certificate_, NID_key_usage, "critical,digitalSignature");
    addExtension(c.get(), certificate_, NID_ext_key_usage, "serverAuth");
    addExtension(c.get(), certificate_, NID_subject_alt_name, names.c_str());
    addExtension(c.get(), certificate_, NID_authority_key_identifier, "keyid:always");
    need(X509_sign(c.get(), key_, EVP_sha256()) > 0, "signing");

    Leaf leaf;
    leaf.certificateDER = der(c.get());
    leaf.certificatePEM = pem([&](BIO* b) { return PEM_write_bio_X509(b, c.get()); });
    leaf.keyPEM = pem([&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return leaf;
}

void TestCA::writeAnchors(const std::filesystem::path& dir) const {
    auto write = [&](const char* name, const std::string& bytes) {
        std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
        out << bytes;
        need(static_cast<bool>(out), "writing an anchor");
    };
    write("gts-root-r1.der", der_);
    const char* others[] = {"gts-root-r2.der", "gts-root-r3.der", "gts-root-r4.der"};
    for (const char* name : others) {
        EVP_PKEY* key = newKey();
        X509* root = newRoot(key, std::string("Unrelated Test Root ") + name);
        write(name, der(root));
        X509_free(root);
        EVP_PKEY_free(key);
    }
}

}  // namespace quillmeter::test
