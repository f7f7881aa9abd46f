#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Crypto.h"
#include "platform/Result.h"

namespace quillmeter {

// The private key store: one directory (0700) of files (0600), outside the data directory
// because users open and share that one. Keys are P-256, generated here, found again by
// their fixed tag, and never copied, logged or exported. Beside the keys it keeps small
// items tied to them (a certificate, an assertion counter), also by tag.
//
// Tags may hold any characters; they are escaped into safe file names, so no tag can name a
// path outside the store. Not safe for concurrent use: each owner uses its own tags from one
// executor.
class KeyStore {
  public:
    explicit KeyStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

    const std::filesystem::path& dir() const { return dir_; }

    // Creates the store directory (0700) when missing and tightens its mode when it exists.
    Result<void> open() const;

    // The key stored under `tag`; none when there is none. Fails when the file exists but
    // cannot be read or holds no key.
    Result<std::optional<PKey>> loadKey(std::string_view tag) const;
    // A new key under `tag`, replacing any earlier one.
    Result<PKey> createKey(std::string_view tag) const;
    // Stores a key made elsewhere under `tag`, replacing any earlier one (for owners whose tag
    // depends on the key itself).
    Result<void> saveKey(std::string_view tag, EVP_PKEY* key) const;
    // The key under `tag`, generated on first use.
    Result<PKey> loadOrCreateKey(std::string_view tag) const;
    Result<void> removeKey(std::string_view tag) const;

    // Items: bytes kept under a tag, written atomically and durably (fsync) as 0600 files.
    Result<std::optional<std::string>> readItem(std::string_view tag) const;
    Result<void> writeItem(std::string_view tag, std::string_view bytes) const;
    Result<void> removeItem(std::string_view tag) const;

    // The file that holds the key or item of a tag (for tests and diagnostics).
    std::filesystem::path keyPath(std::string_view tag) const;
    std::filesystem::path itemPath(std::string_view tag) const;

  private:
    std::filesystem::path dir_;
};

}  // namespace quillmeter
