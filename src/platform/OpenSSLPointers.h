#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace quillmeter {

// Frees an OpenSSL object with the library's own free function for its type. Stateless, so an
// owning pointer is as small as a raw one; like the free functions, it accepts null.
template <auto Free>
struct OpenSSLFree {
    template <typename T>
    void operator()(T* object) const noexcept {
        Free(object);
    }
};

// Sole ownership of an OpenSSL object of type `T`, released with `Free`.
template <typename T, auto Free>
using OpenSSLPtr = std::unique_ptr<T, OpenSSLFree<Free>>;

using ASN1ObjectPtr = OpenSSLPtr<ASN1_OBJECT, ASN1_OBJECT_free>;
using ASN1OctetStringPtr = OpenSSLPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using BignumPtr = OpenSSLPtr<BIGNUM, BN_free>;
using BIOPtr = OpenSSLPtr<BIO, BIO_free>;
using ECDSASigPtr = OpenSSLPtr<ECDSA_SIG, ECDSA_SIG_free>;
using MDPtr = OpenSSLPtr<EVP_MD, EVP_MD_free>;
using MDCtxPtr = OpenSSLPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using PKeyPtr = OpenSSLPtr<EVP_PKEY, EVP_PKEY_free>;
using PKeyCtxPtr = OpenSSLPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using SSLPtr = OpenSSLPtr<SSL, SSL_free>;
using X509Ptr = OpenSSLPtr<X509, X509_free>;
using X509ExtensionPtr = OpenSSLPtr<X509_EXTENSION, X509_EXTENSION_free>;

}  // namespace quillmeter
