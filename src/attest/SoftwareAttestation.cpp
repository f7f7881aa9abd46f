#include "attest/SoftwareAttestation.h"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "attest/AssertionFormat.h"
#include "attest/BigEndian.h"
#include "attest/CBOREncoder.h"
#include "platform/OpenSSLPointers.h"

namespace quillmeter {
namespace {

Error certificateError() {
    return fail("attestation certificate: " + Crypto::lastError());
}

// A self-signed X.509 v3 certificate of `key` carrying `nonce` in the kNonceOID extension.
Result<std::string> leafCertificate(EVP_PKEY* key, std::string_view nonce) {
    X509Ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), 2) != 1) return certificateError();

    // RFC 5280 section 4.1.2.2: a positive serial of at most 20 octets.
    auto serialBytes = Crypto::randomBytes(16);
    if (!serialBytes) return serialBytes.error();
    (*serialBytes)[0] = static_cast<char>((*serialBytes)[0] & 0x7f);
    BignumPtr serial(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(serialBytes->data()), 16, nullptr));
    if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
        return certificateError();
    }

    X509_NAME* name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("Quillmeter device key"),
                                   -1, -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1) {
        return certificateError();
    }
    // RFC 5280 section 4.1.2.5: 99991231235959Z stands for "no well-defined expiration".
    if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
        ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "99991231235959Z") != 1 ||
        X509_set_pubkey(cert.get(), key) != 1) {
        return certificateError();
    }

    // The extension's value has the shape hardware attestation gives it under the same
    // identifier: SEQUENCE { [1] EXPLICIT OCTET STRING nonce } (DER, short lengths: the nonce
    // is 32 bytes).
    std::string inner = {0x30,
                         static_cast<char>(nonce.size() + 4),
                         static_cast<char>(0xA1),
                         static_cast<char>(nonce.size() + 2),
                         0x04,
                         static_cast<char>(nonce.size())};
    inner.append(nonce);
    ASN1ObjectPtr oid(OBJ_txt2obj(SoftwareAttestation::kNonceOID, 1));
    ASN1OctetStringPtr value(ASN1_OCTET_STRING_new());
    if (!oid || !value ||
        ASN1_OCTET_STRING_set(value.get(), reinterpret_cast<const unsigned char*>(inner.data()),
                              static_cast<int>(inner.size())) != 1) {
        return certificateError();
    }
    X509ExtensionPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 0, value.get()));
    if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) return certificateError();

    if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return certificateError();
    int length = i2d_X509(cert.get(), nullptr);
    if (length <= 0) return certificateError();
    std::string der(static_cast<size_t>(length), '\0');
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_X509(cert.get(), &p) != length) return certificateError();
    return der;
}

// One slot of the counter file: the counter (4 bytes, big-endian) and the first 4 bytes of a
// SHA-256 over it, which tells a whole slot from a torn or foreign one.
std::string counterSlot(std::uint32_t counter) {
    std::string slot;
    appendBigEndian(slot, counter, 4);
    slot += Crypto::sha256Bytes("quillmeter assertion counter " + slot).substr(0, 4);
    return slot;
}

std::optional<std::uint32_t> readSlot(std::string_view slot) {
    std::uint32_t counter = 0;
    for (int i = 0; i < 4; ++i) counter = (counter << 8) | static_cast<std::uint8_t>(slot[i]);
    if (counterSlot(counter) != slot) return std::nullopt;
    return counter;
}

Error counterError(const std::filesystem::path& path, int err) {
    return fail("attestation: assertion counter: " + path.string() + ": " + std::strerror(err));
}

bool writeAllAt(int fd, std::string_view bytes, off_t offset) {
    while (!bytes.empty()) {
        ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
        offset += n;
    }
    return true;
}

// Opens the counter file of a key, creating it durably (both slots at 0, file and directory
// flushed) when it does not exist; gives the descriptor and the last counter issued.
Result<std::pair<int, std::uint32_t>> openCounter(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        std::filesystem::path temp = path;
        temp += ".new";
        int created = ::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (created < 0) return counterError(path, errno);
        if (!writeAllAt(created, counterSlot(0) + counterSlot(0), 0) || ::fsync(created) != 0 ||
            ::rename(temp.c_str(), path.c_str()) != 0) {
            int err = errno;
            ::close(created);
            ::unlink(temp.c_str());
            return counterError(path, err);
        }
        int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0 || ::fsync(dir) != 0) {
            int err = errno;
            if (dir >= 0) ::close(dir);
            ::close(created);
            return counterError(path, err);
        }
        ::close(dir);
        return std::pair{created, std::uint32_t{0}};
    }
    if (fd < 0) return counterError(path, errno);
    char bytes[17];
    ssize_t n = 0;
    do {
        n = ::pread(fd, bytes, sizeof bytes, 0);
    } while (n < 0 && errno == EINTR);
    auto first = n == 16 ? readSlot(std::string_view(bytes, 8)) : std::nullopt;
    auto second = n == 16 ? readSlot(std::string_view(bytes + 8, 8)) : std::nullopt;
    if (!first && !second) {
        ::close(fd);
        return fail("attestation: unreadable assertion counter");
    }
    return std::pair{fd, std::max(first.value_or(0), second.value_or(0))};
}

Result<std::string> checkedHash(std::string_view clientDataHash) {
    if (clientDataHash.size() != 32) return fail("client data hash is not 32 bytes");
    return std::string(clientDataHash);
}

}  // namespace

SoftwareAttestation::SoftwareAttestation(KeyStore store, std::string appIdentifier)
    : store_(std::move(store)), appIdHash_(Crypto::sha256Bytes(appIdentifier)) {}

std::string SoftwareAttestation::keyTag(std::string_view keyId) {
    return "quillmeter.attest-key." + std::string(keyId);
}

std::string SoftwareAttestation::counterTag(std::string_view keyId) {
    return "quillmeter.attest-counter." + std::string(keyId);
}

bool SoftwareAttestation::isSupported() {
    std::lock_guard lock(mutex_);
    if (!store_.open()) return false;
    return ::access(store_.dir().c_str(), R_OK | W_OK | X_OK) == 0;
}

Result<std::string> SoftwareAttestation::generateKey() {
    std::lock_guard lock(mutex_);
    auto key = Crypto::generateP256();
    if (!key) return key.error();
    auto point = Crypto::p256PublicPoint(key->get());
    if (!point) return point.error();
    std::string keyId = Crypto::base64(Crypto::sha256Bytes(*point));
    auto saved = store_.saveKey(keyTag(keyId), key->get());
    if (!saved) return saved.error();
    // The counter file is made on the key's first use.
    return keyId;
}

SoftwareAttestation::Loaded::~Loaded() {
    if (counterFd >= 0) ::close(counterFd);
}

SoftwareAttestation::Loaded::Loaded(Loaded&& other) noexcept
    : key(std::move(other.key)), counter(other.counter), counterFd(other.counterFd) {
    other.counterFd = -1;
}

Result<SoftwareAttestation::Loaded*> SoftwareAttestation::load(std::string_view keyId) {
    if (auto it = loaded_.find(keyId); it != loaded_.end()) return &it->second;
    auto key = store_.loadKey(keyTag(keyId));
    if (!key) return key.error();
    if (!*key) return fail("attestation: no key for this identifier");
    auto counter = openCounter(store_.itemPath(counterTag(keyId)));
    if (!counter) return counter.error();
    auto [it, inserted] = loaded_.emplace(
        std::string(keyId), Loaded(std::move(**key), counter->second, counter->first));
    return &it->second;
}

Result<std::string> SoftwareAttestation::attestKey(std::string_view keyId,
                                                   std::string_view clientDataHash) {
    std::lock_guard lock(mutex_);
    auto hash = checkedHash(clientDataHash);
    if (!hash) return hash.error();
    auto loaded = load(keyId);
    if (!loaded) return loaded.error();
    EVP_PKEY* key = (*loaded)->key.get();
    auto point = Crypto::p256PublicPoint(key);
    if (!point) return point.error();

    std::string authData = appIdHash_;
    authData.push_back(0x40);          // attested credential data included
    appendBigEndian(authData, 0, 4);   // counter
    authData.append(16, '\0');         // authenticator id
    appendBigEndian(authData, 32, 2);  // credential id length
    authData += Crypto::sha256Bytes(*point);

    auto leaf = leafCertificate(key, Crypto::sha256Bytes(authData + *hash));
    if (!leaf) return leaf.error();

    CBOREncoder cbor;
    cbor.map(3);
    cbor.text("fmt").text(kFormat);
    cbor.text("attStmt").map(1).text("x5c").array(1).bytes(*leaf);
    cbor.text("authData").bytes(authData);
    return std::move(cbor).data();
}

Result<std::string> SoftwareAttestation::generateAssertion(std::string_view keyId,
                                                           std::string_view clientDataHash) {
    std::lock_guard lock(mutex_);
    auto hash = checkedHash(clientDataHash);
    if (!hash) return hash.error();
    auto loaded = load(keyId);
    if (!loaded) return loaded.error();
    Loaded& entry = **loaded;
    if (entry.counter == std::numeric_limits<std::uint32_t>::max()) {
        return fail("attestation: assertion counter exhausted");
    }
    // The value counts as issued from here on, even if storing it fails below: a write that
    // failed late may still have reached the disk, and a skipped value does no harm.
    std::uint32_t counter = ++entry.counter;
    if (!writeAllAt(entry.counterFd, counterSlot(counter), (counter % 2) * 8) ||
        ::fdatasync(entry.counterFd) != 0) {
        return counterError(store_.itemPath(counterTag(keyId)), errno);
    }

    std::string authData = AssertionFormat::authenticatorData(appIdHash_, counter);
    auto signature = Crypto::signSHA256(entry.key.get(), Crypto::sha256Bytes(authData + *hash));
    if (!signature) return signature.error();
    return AssertionFormat::encode(*signature, authData);
}

Result<bool> SoftwareAttestation::raiseCounter(std::string_view keyId, std::uint32_t atLeast) {
    std::lock_guard lock(mutex_);
    auto loaded = load(keyId);
    if (!loaded) return loaded.error();
    Loaded& entry = **loaded;
    if (entry.counter >= atLeast) return false;
    // Stored as issued values are: value N in slot N % 2, flushed. A write may only ever touch
    // the slot that does not hold the last value, so that a torn one leaves that value
    // readable. When `atLeast` has the parity of the current counter, atLeast - 1 (above the
    // counter, in the other slot) is stored first. Like an issued value, each counts as taken
    // once its write begins.
    auto store = [&](std::uint32_t value) {
        entry.counter = value;
        return writeAllAt(entry.counterFd, counterSlot(value), (value % 2) * 8) &&
               ::fdatasync(entry.counterFd) == 0;
    };
    if ((atLeast - entry.counter) % 2 == 0 && !store(atLeast - 1)) {
        return counterError(store_.itemPath(counterTag(keyId)), errno);
    }
    if (!store(atLeast)) return counterError(store_.itemPath(counterTag(keyId)), errno);
    return true;
}

}  // namespace quillmeter
