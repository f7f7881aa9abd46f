#include "attest/AttestationObject.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "attest/CBOR.h"
#include "attest/SoftwareAttestation.h"
#include "attest/TPMAttestationFormat.h"
#include "attest/TPMCertifyInfo.h"
#include "attest/TPMPublicArea.h"
#include "platform/Crypto.h"
#include "platform/OpenSSLPointers.h"

namespace quillmeter {
namespace {

// The extension identifier of certificates written by earlier versions, whose value was the
// bare OCTET STRING of the nonce.
constexpr const char* kEarlierNonceOID = "2.25.190451079503905940090285734363134040247";

// The value (the contents of extnValue) of the certificate's extension `oid`, if it has one.
std::optional<std::string> extensionValue(X509* cert, const char* oid) {
    ASN1ObjectPtr object(OBJ_txt2obj(oid, 1));
    int index = object ? X509_get_ext_by_OBJ(cert, object.get(), -1) : -1;
    X509_EXTENSION* extension = index >= 0 ? X509_get_ext(cert, index) : nullptr;
    ASN1_OCTET_STRING* data = extension != nullptr ? X509_EXTENSION_get_data(extension) : nullptr;
    ERR_clear_error();
    if (data == nullptr) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                       static_cast<size_t>(ASN1_STRING_length(data)));
}

// The DER of the leaf certificate, the first element of "attStmt"."x5c".
const std::string* leafDER(const CBOR& object) {
    const CBOR* statement = object["attStmt"];
    const CBOR* chain = statement != nullptr ? (*statement)["x5c"] : nullptr;
    const CBOR::Array* certificates = chain != nullptr ? chain->array() : nullptr;
    if (certificates == nullptr || certificates->empty()) return nullptr;
    return certificates->front().bytes();
}

X509Ptr parseCertificate(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error();
    return cert;
}

const std::string* format(const CBOR& object) {
    const CBOR* member = object["fmt"];
    return member != nullptr ? member->text() : nullptr;
}

bool isTPM(const CBOR& object) {
    const std::string* fmt = format(object);
    return fmt != nullptr && *fmt == TPMAttestationFormat::kFormat;
}

const std::string* statementBytes(const CBOR& object, std::string_view name) {
    const CBOR* statement = object["attStmt"];
    const CBOR* member = statement != nullptr ? (*statement)[name] : nullptr;
    return member != nullptr ? member->bytes() : nullptr;
}

// The TPM attestation key's certificate: extended key usage tcg-kp-AIKCertificate, not a CA.
bool isAttestationKeyCertificate(X509* cert) {
    bool ok = false;
    auto* usages = static_cast<EXTENDED_KEY_USAGE*>(
        X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
    ASN1ObjectPtr wanted(OBJ_txt2obj("2.23.133.8.3", 1));
    for (int i = 0; usages != nullptr && wanted && i < sk_ASN1_OBJECT_num(usages); ++i) {
        if (OBJ_cmp(sk_ASN1_OBJECT_value(usages, i), wanted.get()) == 0) ok = true;
    }
    EXTENDED_KEY_USAGE_free(usages);
    if (X509_check_ca(cert) != 0) ok = false;
    ERR_clear_error();
    return ok;
}

void tpmProblems(const CBOR& object, std::string_view appId, std::string_view attestationTag,
                 std::string_view keyId, std::vector<std::string>& out) {
    const CBOR* statement = object["attStmt"];
    const CBOR* version = statement != nullptr ? (*statement)["ver"] : nullptr;
    const CBOR* algorithm = statement != nullptr ? (*statement)["alg"] : nullptr;
    if (version == nullptr || version->text() == nullptr || *version->text() != "2.0") {
        out.push_back("the TPM attestation is not of version 2.0");
    }
    if (algorithm == nullptr || algorithm->integer() != -7) {
        out.push_back("the TPM attestation's algorithm is not ECDSA with SHA-256");
    }
    const std::string* pubArea = statementBytes(object, "pubArea");
    const std::string* certInfo = statementBytes(object, "certInfo");
    const std::string* sig = statementBytes(object, "sig");
    auto area = pubArea != nullptr ? TPMPublicArea::parse(*pubArea) : std::nullopt;
    auto point = area ? area->p256Point() : std::nullopt;
    if (!point) {
        out.push_back("the TPM attestation has no ECC P-256 public area");
        return;
    }
    if (std::string why = area->problem(); !why.empty()) out.push_back(why);
    const std::string credentialId = Crypto::sha256Bytes(*point);
    if (Crypto::base64(credentialId) != keyId) {
        out.push_back("the key identifier is not the SHA-256 of the attested key");
    }

    const CBOR* authMember = object["authData"];
    const std::string* authData = authMember != nullptr ? authMember->bytes() : nullptr;
    const std::string expected = TPMAttestationFormat::authenticatorData(appId, *point);
    if (authData == nullptr || authData->size() != expected.size()) {
        out.push_back("the attestation's authenticator data is not " +
                      std::to_string(expected.size()) + " bytes");
    } else if (authData->substr(0, 32) != expected.substr(0, 32)) {
        out.push_back("the attestation was made for another app identifier");
    } else if (*authData != expected) {
        out.push_back("the attestation's authenticator data does not name the attested key");
    }

    auto info = certInfo != nullptr ? TPMCertifyInfo::parse(*certInfo) : std::nullopt;
    if (!info || info->magic != TPMCertifyInfo::kMagic) {
        out.push_back("the TPM attestation's certInfo is not a certification made by a TPM");
    } else {
        if (authData == nullptr ||
            info->extraData !=
                Crypto::sha256Bytes(*authData + Crypto::sha256Bytes(std::string(attestationTag) +
                                                                    std::string(keyId)))) {
            out.push_back("the TPM certification is not over this attestation's nonce");
        }
        if (info->name != TPMPublicArea::name(*pubArea)) {
            out.push_back("the TPM certification names another key");
        }
    }

    const std::string* der = leafDER(object);
    if (der == nullptr) return;  // not yet vouched for
    X509Ptr cert = parseCertificate(*der);
    EVP_PKEY* signer = cert ? X509_get0_pubkey(cert.get()) : nullptr;
    if (signer == nullptr || !isAttestationKeyCertificate(cert.get())) {
        out.push_back("the TPM attestation's certificate is not an attestation key's");
        return;
    }
    if (sig == nullptr || certInfo == nullptr || !Crypto::verifySHA256(signer, *certInfo, *sig)) {
        out.push_back("the TPM's signature over certInfo does not verify");
    }
}

}  // namespace

std::string AttestationObject::kind(std::string_view object) {
    auto decoded = CBOR::decode(object);
    if (!decoded || !isTPM(*decoded)) return "software key: proves possession only";
    const std::string* der = leafDER(*decoded);
    X509Ptr cert = der != nullptr ? parseCertificate(*der) : nullptr;
    if (!cert) return "hardware key (TPM), not yet vouched for";
    char name[256] = {};
    X509_NAME_oneline(X509_get_issuer_name(cert.get()), name, sizeof name);
    ERR_clear_error();
    return "hardware key (TPM), vouched for by " + std::string(name);
}

std::optional<std::string> AttestationObject::attestedKey(std::string_view object) {
    auto decoded = CBOR::decode(object);
    if (!decoded) return std::nullopt;
    if (isTPM(*decoded)) {
        const std::string* pubArea = statementBytes(*decoded, "pubArea");
        auto area = pubArea != nullptr ? TPMPublicArea::parse(*pubArea) : std::nullopt;
        return area ? area->p256Point() : std::nullopt;
    }
    const std::string* der = leafDER(*decoded);
    if (der == nullptr) return std::nullopt;
    X509Ptr cert = parseCertificate(*der);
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

std::vector<std::string> AttestationObject::problems(std::string_view object,
                                                     std::string_view appId,
                                                     std::string_view attestationTag,
                                                     std::string_view keyId) {
    std::vector<std::string> out;
    auto decoded = CBOR::decode(object);
    if (!decoded || decoded->map() == nullptr) {
        out.push_back("the attestation is not a CBOR map");
        return out;
    }
    if (isTPM(*decoded)) {
        tpmProblems(*decoded, appId, attestationTag, keyId, out);
        return out;
    }
    const std::string* fmt = format(*decoded);
    if (fmt == nullptr || *fmt != SoftwareAttestation::kFormat) {
        out.push_back(std::string("the attestation's format is neither ") +
                      SoftwareAttestation::kFormat + " nor " + TPMAttestationFormat::kFormat);
    }
    auto point = attestedKey(object);
    if (!point || !Crypto::p256FromPoint(*point)) {
        out.push_back("the attestation has no certificate with a P-256 key");
        return out;
    }
    const std::string credentialId = Crypto::sha256Bytes(*point);
    if (Crypto::base64(credentialId) != keyId) {
        out.push_back("the key identifier is not the SHA-256 of the attested key");
    }

    const CBOR* authMember = (*decoded)["authData"];
    const std::string* authData = authMember != nullptr ? authMember->bytes() : nullptr;
    std::string expected = Crypto::sha256Bytes(appId);
    expected += '\x40';
    expected.append(4 + 16, '\0');
    expected += std::string("\x00\x20", 2);
    expected += credentialId;
    if (authData == nullptr || authData->size() != expected.size()) {
        out.push_back("the attestation's authenticator data is not 87 bytes");
    } else if (authData->substr(0, 32) != expected.substr(0, 32)) {
        out.push_back("the attestation was made for another app identifier");
    } else if (*authData != expected) {
        out.push_back("the attestation's authenticator data does not name the attested key");
    }

    // attestedKey found this certificate and its key.
    X509Ptr cert = parseCertificate(*leafDER(*decoded));
    EVP_PKEY* key = cert ? X509_get0_pubkey(cert.get()) : nullptr;
    if (key == nullptr || X509_verify(cert.get(), key) != 1) {
        out.push_back("the attestation's certificate is not signed by its own key");
    }
    ERR_clear_error();
    if (cert && authData != nullptr) {
        std::string nonce = Crypto::sha256Bytes(
            *authData + Crypto::sha256Bytes(std::string(attestationTag) + std::string(keyId)));
        auto current = extensionValue(cert.get(), SoftwareAttestation::kNonceOID);
        auto earlier = extensionValue(cert.get(), kEarlierNonceOID);
        bool holds = (current && *current == std::string("\x30\x24\xa1\x22\x04\x20", 6) + nonce) ||
                     (earlier && *earlier == std::string("\x04\x20", 2) + nonce);
        if (!holds) {
            out.push_back("the attestation's certificate does not hold the nonce of this key");
        }
    }
    return out;
}

}  // namespace quillmeter
