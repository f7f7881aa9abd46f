#include "attest/AttestationKeyCertificate.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/OpenSSLPointers.h"

namespace quillmeter {
namespace {

Error keyCertificateError() {
    return fail("attestation key certificate: " + Crypto::lastError());
}

}  // namespace

Result<std::string> AttestationKeyCertificate::issue(std::string_view attestationKey,
                                                     const TPM& tpm, EVP_PKEY* issuerKey,
                                                     std::string_view issuerDER, int days) {
    auto subjectKey = Crypto::p256FromPoint(attestationKey);
    if (!subjectKey) return fail("attestation key certificate: the key is not a P-256 point");
    const auto* p = reinterpret_cast<const unsigned char*>(issuerDER.data());
    X509Ptr issuer(d2i_X509(nullptr, &p, static_cast<long>(issuerDER.size())));
    X509Ptr cert(X509_new());
    if (!issuer || !cert || X509_set_version(cert.get(), 2) != 1) return keyCertificateError();

    // RFC 5280 section 4.1.2.2: a positive serial of at most 20 octets.
    auto serialBytes = Crypto::randomBytes(16);
    if (!serialBytes) return serialBytes.error();
    (*serialBytes)[0] = static_cast<char>((*serialBytes)[0] & 0x7f);
    BignumPtr serial(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(serialBytes->data()), 16, nullptr));
    if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr ||
        X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer.get())) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 86400) ==
            nullptr ||
        X509_set_pubkey(cert.get(), subjectKey->get()) != 1) {
        return keyCertificateError();
    }

    // The subject stays empty; the TPM is named in the subjectAltName's directoryName.
    X509_NAME* tpmName = X509_NAME_new();
    if (tpmName == nullptr) return keyCertificateError();
    const std::pair<const char*, const std::string*> attributes[] = {
        {"2.23.133.2.1", &tpm.manufacturer},
        {"2.23.133.2.2", &tpm.model},
        {"2.23.133.2.3", &tpm.version},
    };
    for (const auto& [oid, value] : attributes) {
        ASN1ObjectPtr object(OBJ_txt2obj(oid, 1));
        if (!object ||
            X509_NAME_add_entry_by_OBJ(tpmName, object.get(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value->data()),
                                       static_cast<int>(value->size()), -1, 0) != 1) {
            X509_NAME_free(tpmName);
            return keyCertificateError();
        }
    }
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    GENERAL_NAME* directory = GENERAL_NAME_new();
    if (names == nullptr || directory == nullptr) {
        X509_NAME_free(tpmName);
        sk_GENERAL_NAME_free(names);
        GENERAL_NAME_free(directory);
        return keyCertificateError();
    }
    GENERAL_NAME_set0_value(directory, GEN_DIRNAME, tpmName);
    sk_GENERAL_NAME_push(names, directory);
    int added = X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names, 1, X509V3_ADD_DEFAULT);
    GENERAL_NAMES_free(names);
    if (added != 1) return keyCertificateError();

    EXTENDED_KEY_USAGE* usages = sk_ASN1_OBJECT_new_null();
    ASN1_OBJECT* usage = OBJ_txt2obj("2.23.133.8.3", 1);
    if (usages == nullptr || usage == nullptr || sk_ASN1_OBJECT_push(usages, usage) == 0) {
        ASN1_OBJECT_free(usage);
        EXTENDED_KEY_USAGE_free(usages);
        return keyCertificateError();
    }
    added = X509_add1_ext_i2d(cert.get(), NID_ext_key_usage, usages, 0, X509V3_ADD_DEFAULT);
    EXTENDED_KEY_USAGE_free(usages);
    if (added != 1) return keyCertificateError();

    BASIC_CONSTRAINTS* constraints = BASIC_CONSTRAINTS_new();
    if (constraints == nullptr) return keyCertificateError();
    constraints->ca = 0;
    added =
        X509_add1_ext_i2d(cert.get(), NID_basic_constraints, constraints, 1, X509V3_ADD_DEFAULT);
    BASIC_CONSTRAINTS_free(constraints);
    if (added != 1) return keyCertificateError();

    if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) return keyCertificateError();
    int length = i2d_X509(cert.get(), nullptr);
    if (length <= 0) return keyCertificateError();
    std::string der(static_cast<std::size_t>(length), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_X509(cert.get(), &out) != length) return keyCertificateError();
    return der;
}

}  // namespace quillmeter
