#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Crypto.h"

namespace quillmeter {

// The attestations a verifier has already found sound, so that a device publishing again
// with the same attestation is not parsed and checked anew (certificate, self-signature,
// nonce and the key's decoding are the costly part of a verification). An entry is found
// only by the SHA-256 of the exact inputs of that check: the attestation text, the key
// identifier, the app identifier and the attestation tag. Any other byte is a miss, checked
// in full. Holds at most `capacity` entries; the oldest go first. Safe from any thread.
class AttestationCache {
  public:
    explicit AttestationCache(std::size_t capacity = 8192) : capacity_(capacity) {}

    // Identifies the inputs of one attestation check.
    static Crypto::Digest identify(std::string_view attestation, std::string_view keyId,
                                   std::string_view appId, std::string_view attestationTag);

    // What a sound attestation established: its key and the kind of key it is.
    struct Attested {
        PKey key;
        std::string kind;
    };

    // What a sound attestation seen before established, with a new reference to its key.
    std::optional<Attested> find(const Crypto::Digest& id) const;
    // Keeps `key` (a reference is taken) and `kind` as what sound inputs `id` established.
    void remember(const Crypto::Digest& id, EVP_PKEY* key, std::string kind);

    std::size_t size() const;

  private:
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::map<Crypto::Digest, Attested> keys_;
    std::deque<Crypto::Digest> order_;  // oldest first
};

}  // namespace quillmeter
