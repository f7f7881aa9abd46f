#include "server/TPMRoots.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "platform/Files.h"

namespace quillmeter {
namespace {

using StoreCtxPtr = OpenSSLPtr<X509_STORE_CTX, X509_STORE_CTX_free>;

// The certificates of one file: every PEM certificate in it, or the one DER certificate it
// is.
std::vector<X509Ptr> certificates(const std::string& bytes) {
    std::vector<X509Ptr> out;
    BIOPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    while (bio) {
        X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (cert == nullptr) break;
        out.emplace_back(cert);
    }
    if (out.empty()) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
        if (cert != nullptr) out.emplace_back(cert);
    }
    ERR_clear_error();
    return out;
}

// The TCG attributes of the TPM in the certificate's subjectAltName directoryName.
AttestationKeyCertificate::TPM tpmOf(X509* cert) {
    AttestationKeyCertificate::TPM tpm{"id:00000000", "unknown", "id:00000000"};
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    const std::pair<const char*, std::string*> wanted[] = {
        {"2.23.133.2.1", &tpm.manufacturer},
        {"2.23.133.2.2", &tpm.model},
        {"2.23.133.2.3", &tpm.version},
    };
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type != GEN_DIRNAME) continue;
        for (const auto& [oid, field] : wanted) {
            ASN1ObjectPtr object(OBJ_txt2obj(oid, 1));
            int index = object ? X509_NAME_get_index_by_OBJ(name->d.dirn, object.get(), -1) : -1;
            X509_NAME_ENTRY* entry =
                index >= 0 ? X509_NAME_get_entry(name->d.dirn, index) : nullptr;
            ASN1_STRING* value = entry != nullptr ? X509_NAME_ENTRY_get_data(entry) : nullptr;
            if (value == nullptr) continue;
            std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                             static_cast<std::size_t>(ASN1_STRING_length(value)));
            // Printable text of a sane length, as a certificate of ours carries it on.
            if (!text.empty() && text.size() <= 64 &&
                std::all_of(text.begin(), text.end(),
                            [](unsigned char c) { return c >= 0x20 && c < 0x7f; })) {
                *field = std::move(text);
            }
        }
    }
    GENERAL_NAMES_free(names);
    ERR_clear_error();
    return tpm;
}

}  // namespace

Result<TPMRoots> TPMRoots::load(const std::filesystem::path& dir) {
    TPMRoots roots;
    roots.store_.reset(X509_STORE_new(), X509_STORE_free);
    if (!roots.store_) return fail("--tpm-roots: out of memory");
    // Any certificate of the folder ends a chain, not only a self-signed one.
    X509_STORE_set_flags(roots.store_.get(), X509_V_FLAG_PARTIAL_CHAIN);
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return fail("--tpm-roots: " + dir.string() + ": " + ec.message());
    for (const auto& entry : it) {
        if (!entry.is_regular_file(ec)) continue;
        auto bytes = Files::read(entry.path(), 1 << 20);
        if (!bytes) continue;
        for (auto& cert : certificates(*bytes)) {
            if (X509_STORE_add_cert(roots.store_.get(), cert.get()) == 1) ++roots.count_;
        }
        ERR_clear_error();
    }
    if (roots.count_ == 0) return fail("--tpm-roots: " + dir.string() + " holds no certificate");
    return roots;
}

Result<TPMRoots::Endorsement> TPMRoots::endorsement(std::string_view der) const {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
        ERR_clear_error();
        return fail("the endorsement key certificate does not parse");
    }
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store_.get(), cert.get(), nullptr) != 1) {
        ERR_clear_error();
        return fail("the endorsement key certificate cannot be checked");
    }
    if (X509_verify_cert(ctx.get()) != 1) {
        const int error = X509_STORE_CTX_get_error(ctx.get());
        ERR_clear_error();
        return fail(std::string("the endorsement key certificate does not chain to a TPM maker "
                                "this server trusts (") +
                    X509_verify_cert_error_string(error) + ")");
    }
    PKeyPtr key(X509_get_pubkey(cert.get()));
    if (!key) {
        ERR_clear_error();
        return fail("the endorsement key certificate has no usable key");
    }
    return Endorsement{std::move(key), tpmOf(cert.get())};
}

}  // namespace quillmeter
