#include "ledger/AttestationCache.h"

#include <openssl/evp.h>

#include <string>

namespace quillmeter {

Crypto::Digest AttestationCache::identify(std::string_view attestation, std::string_view keyId,
                                          std::string_view appId, std::string_view attestationTag) {
    // Each part with its length in front, so no two different sets of parts run together
    // into the same bytes.
    std::string framed;
    framed.reserve(attestation.size() + keyId.size() + appId.size() + attestationTag.size() + 64);
    for (std::string_view part : {attestation, keyId, appId, attestationTag}) {
        framed += std::to_string(part.size());
        framed += ':';
        framed += part;
    }
    return Crypto::sha256(framed);
}

std::optional<AttestationCache::Attested> AttestationCache::find(const Crypto::Digest& id) const {
    std::lock_guard lock(mutex_);
    auto it = keys_.find(id);
    if (it == keys_.end() || EVP_PKEY_up_ref(it->second.key.get()) != 1) return std::nullopt;
    return Attested{PKey(it->second.key.get()), it->second.kind};
}

void AttestationCache::remember(const Crypto::Digest& id, EVP_PKEY* key, std::string kind) {
    if (capacity_ == 0 || key == nullptr) return;
    std::lock_guard lock(mutex_);
    if (keys_.count(id) != 0 || EVP_PKEY_up_ref(key) != 1) return;
    while (keys_.size() >= capacity_) {
        keys_.erase(order_.front());
        order_.pop_front();
    }
    keys_.emplace(id, Attested{PKey(key), std::move(kind)});
    order_.push_back(id);
}

std::size_t AttestationCache::size() const {
    std::lock_guard lock(mutex_);
    return keys_.size();
}

}  // namespace quillmeter
