#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "attest/AttestationService.h"
#include "attest/KeyStore.h"
#include "platform/Crypto.h"

namespace quillmeter {

// The device attestation service on Linux, which has no hardware one: P-256 keys in the
// private key store, attested by a self-signed certificate, with a durable assertion counter.
//
// - Key identifier: standard base64 of the SHA-256 of the key's uncompressed public point.
//   The key is stored under the tag "quillmeter.attest-key." + identifier.
// - Attestation object: the CBOR map {"fmt": "quillmeter-software", "attStmt": {"x5c":
//   [leaf DER]}, "authData": bytes}. authData is SHA-256(app identifier), a flags byte, a zero
//   counter, a zero 16-byte authenticator id, and the credential id (the 32-byte SHA-256 of
//   the public point) behind its 2-byte length. The leaf is an X.509 v3 certificate of the
//   key, self-signed by the key, whose extension kNonceOID holds the SHA-256 of authData
//   followed by the client data hash, as SEQUENCE { [1] EXPLICIT OCTET STRING }.
// - Assertion: the CBOR map {"signature", "authenticatorData"}; see AttestationService.
//   The counter of each key lives in the key store, in the file of the item
//   "quillmeter.attest-counter." + identifier. It starts at 1 and is written and flushed to
//   disk (fdatasync) before the assertion is returned, so no value is issued twice, even
//   across a crash. The file holds two 8-byte slots, each a big-endian counter and a 4-byte
//   check; value N goes to slot N % 2, overwritten in place, so one flush per assertion
//   suffices and a write torn by a power cut spoils only the slot of a value not yet issued:
//   the other slot still holds the last one issued. A counter file that cannot be read, or
//   whose slots are both spoilt, stops assertions for that key rather than risk reusing a
//   value.
//
// Calls are serialised by a mutex: one at a time, from any thread. One process uses a key
// store at a time (the application runs as a single instance).
class SoftwareAttestation final : public AttestationService {
  public:
    // `appIdentifier` is "<team>.<bundle>"; its SHA-256 opens every authenticator data.
    SoftwareAttestation(KeyStore store, std::string appIdentifier);

    bool isSupported() override;
    Result<std::string> generateKey() override;
    Result<std::string> attestKey(std::string_view keyId, std::string_view clientDataHash) override;
    Result<std::string> generateAssertion(std::string_view keyId,
                                          std::string_view clientDataHash) override;
    // Stores `atLeast` as an issued value is stored (after atLeast - 1 when that keeps the
    // last value's slot untouched).
    Result<bool> raiseCounter(std::string_view keyId, std::uint32_t atLeast) override;

    // The nonce extension's identifier: the one hardware app attestation uses for this same
    // content, so verifiers find the nonce where they already look. Each of its arcs fits in
    // 31 bits, as X.509 parsers such as Python's cryptography require (a longer arc makes
    // them refuse the whole certificate). The signer itself reads only the certificate's key.
    // docs/FORMATS.md has the details.
    static constexpr const char* kNonceOID = "1.2.840.113635.100.8.2";
    static constexpr const char* kFormat = "quillmeter-software";

    static std::string keyTag(std::string_view keyId);
    static std::string counterTag(std::string_view keyId);

  private:
    struct Loaded {
        PKey key;
        std::uint32_t counter = 0;  // the last value issued
        int counterFd = -1;         // the open counter file
        ~Loaded();
        Loaded(PKey k, std::uint32_t c, int fd) : key(std::move(k)), counter(c), counterFd(fd) {}
        Loaded(Loaded&& other) noexcept;
        Loaded& operator=(Loaded&&) = delete;
    };

    // The key and its counter, read from the store on first use.
    Result<Loaded*> load(std::string_view keyId);

    KeyStore store_;
    std::string appIdHash_;
    std::mutex mutex_;
    std::map<std::string, Loaded, std::less<>> loaded_;
};

}  // namespace quillmeter
