#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Result.h"

namespace quillmeter {

// The device attestation service that holds the device key: it makes the key, attests it
// once, and signs assertions with it. The private half never leaves the service.
//
// Order of use: isSupported; once per device generateKey followed by attestKey; after that
// generateAssertion, once for each record and each summary, and raiseCounter whenever the
// caller has seen counters of the key that the service may not know about.
//
// Calls block (key-store I/O with fsync) and run one at a time: an implementation serialises
// them. The signer calls it from its own executor only; the application asks isSupported.
// Failures carry the service's description, which callers pass on unchanged.
class AttestationService {
  public:
    virtual ~AttestationService() = default;

    // Whether keys can be made on this device.
    virtual bool isSupported() = 0;

    // A new key; its identifier (text) stays valid across launches.
    virtual Result<std::string> generateKey() = 0;

    // The attestation object (CBOR): a map whose "attStmt" member holds an "x5c" array whose
    // first element is the DER certificate of the key's P-256 public key. `clientDataHash` is
    // 32 bytes (SHA-256).
    virtual Result<std::string> attestKey(std::string_view keyId,
                                          std::string_view clientDataHash) = 0;

    // The assertion object (CBOR): a map with two byte strings.
    // - "authenticatorData": at least 37 bytes: SHA-256 of the app identifier (32 bytes), a
    //   flags byte, then a big-endian 32-bit counter that grows with every assertion of the
    //   key and is never issued twice.
    // - "signature": DER ECDSA P-256 with SHA-256 over the 32-byte message
    //   SHA-256(authenticatorData ‖ clientDataHash).
    virtual Result<std::string> generateAssertion(std::string_view keyId,
                                                  std::string_view clientDataHash) = 0;

    // Makes sure the key's counter stands at `atLeast` or above, so that every later assertion
    // has a counter greater than `atLeast`. A counter already there is left as it is: it is
    // never lowered. A raised counter is stored durably before the call returns, as an issued
    // one is. True when the counter was raised, false when it already stood high enough.
    // A caller uses it when it holds assertions with counters the service's own record may
    // have lost (a counter store deleted or restored from an older copy).
    virtual Result<bool> raiseCounter(std::string_view keyId, std::uint32_t atLeast) = 0;
};

}  // namespace quillmeter
