#include "proxy/ProxyIdentity.h"

#include <openssl/asn1.h>
#include <openssl/err.h>

#include <ctime>
#include <optional>

#include "platform/Files.h"

namespace quillmeter {
namespace {

// Parses DER bytes that must hold one certificate and nothing after it.
X509* parseCertificate(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x != nullptr && p != reinterpret_cast<const unsigned char*>(der.data() + der.size())) {
        X509_free(x);
        x = nullptr;
    }
    if (x == nullptr) ERR_clear_error();
    return x;
}

std::optional<std::chrono::system_clock::time_point> endOfValidity(X509* certificate) {
    struct tm tm {};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &tm) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

std::string ProxyIdentity::label() {
    return "quillmeter proxy for " + std::string(ProxyCertificate::host);
}

std::filesystem::path ProxyIdentity::file(const std::filesystem::path& dataDir) {
    return dataDir / "claude-proxy.pem";
}

Result<ProxyIdentity> ProxyIdentity::load(const KeyStore& keys,
                                          const std::filesystem::path& dataDir, Instant now) {
    // Keep the stored identity while it has more than the renewal margin left. A missing or
    // unreadable one is not an error: a new certificate is made below.
    auto found = identity(keys);
    if (found && found->notAfter() - now > renewalMargin) {
        auto written = write(dataDir, found->certificateDER());
        if (!written) return written.error();
        return std::move(*found);
    }

    // The key is made once and reused, so a renewed certificate carries the same public key.
    auto key = keys.loadOrCreateKey(tag);
    if (!key) return key.error();
    auto der = makeCertificate(key->get(), now);
    if (!der) return der.error();
    // The item is replaced atomically, so the earlier certificate goes in the same step.
    auto saved = keys.writeItem(label(), *der);
    if (!saved) return fail("saving the certificate: " + saved.error().description);
    auto written = write(dataDir, *der);
    if (!written) return written.error();
    auto stored = identity(keys);
    if (!stored) return fail("finding the certificate's key: " + stored.error().description);
    return stored;
}

Result<std::string> ProxyIdentity::makeCertificate(EVP_PKEY* key, Instant now) {
    auto point = Crypto::p256PublicPoint(key);
    if (!point) return fail("no public key");
    auto serial = Crypto::randomBytes(16);
    if (!serial) return serial.error();
    // Clear the top bit so the serial number is positive.
    (*serial)[0] = static_cast<char>((*serial)[0] & 0x7F);
    constexpr std::chrono::seconds hour{3600};
    std::string tbs =
        ProxyCertificate::tbs(*point, *serial, now - hour, now + ProxyCertificate::lifetime - hour);
    auto signature = Crypto::signSHA256(key, tbs);
    if (!signature) return signature.error();
    std::string der = ProxyCertificate::certificate(tbs, *signature);
    X509Ptr parsed(parseCertificate(der));
    if (!parsed) return fail("bad certificate");
    return der;
}

Result<ProxyIdentity> ProxyIdentity::identity(const KeyStore& keys) {
    auto item = keys.readItem(label());
    if (!item) return item.error();
    if (!*item) return fail("no certificate");
    X509Ptr certificate(parseCertificate(**item));
    if (!certificate) return fail("bad certificate");
    auto notAfter = endOfValidity(certificate.get());
    if (!notAfter) return fail("unreadable end of validity");
    auto key = keys.loadKey(tag);
    if (!key) return key.error();
    if (!*key) return fail("no key");
    if (X509_check_private_key(certificate.get(), (*key)->get()) != 1) {
        ERR_clear_error();
        return fail("the certificate does not carry the key");
    }
    return ProxyIdentity(std::move(**item), std::move(certificate), std::move(**key), *notAfter);
}

Result<void> ProxyIdentity::write(const std::filesystem::path& dataDir, std::string_view der) {
    std::filesystem::path path = file(dataDir);
    std::string text = ProxyCertificate::pem(der);
    auto current = Files::read(path);
    if (current && *current == text) return {};
    auto made = Files::createDirectories(dataDir);
    if (!made) return made;
    return Files::replace(path, text, 0644);
}

}  // namespace quillmeter
