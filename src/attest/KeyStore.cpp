#include "attest/KeyStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Files.h"

namespace quillmeter {
namespace {

// Letters, digits, '.', '_' and '-' stand as they are (a leading '.' is escaped); every other
// byte becomes %XX.
std::string escapeTag(std::string_view tag) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < tag.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(tag[i]);
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '_' || c == '-' || (c == '.' && i > 0);
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

Result<std::optional<std::string>> readIfPresent(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return fail(path.string() + ": " + std::strerror(errno));
    }
    auto bytes = Files::read(path);
    if (!bytes) return bytes.error();
    return std::optional<std::string>(std::move(*bytes));
}

Result<void> removeIfPresent(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return fail(path.string() + ": " + std::strerror(errno));
    }
    return {};
}

}  // namespace

std::filesystem::path KeyStore::keyPath(std::string_view tag) const {
    return dir_ / (escapeTag(tag) + ".key");
}

std::filesystem::path KeyStore::itemPath(std::string_view tag) const {
    return dir_ / (escapeTag(tag) + ".item");
}

Result<void> KeyStore::open() const {
    auto made = Files::createDirectories(dir_, 0700);
    if (!made) return made;
    if (::chmod(dir_.c_str(), 0700) != 0) return fail(dir_.string() + ": " + std::strerror(errno));
    return {};
}

Result<std::optional<PKey>> KeyStore::loadKey(std::string_view tag) const {
    auto bytes = readIfPresent(keyPath(tag));
    if (!bytes) return bytes.error();
    if (!*bytes) return std::optional<PKey>();
    auto key = Crypto::privateKeyFromPEM(**bytes);
    if (!key) return fail(keyPath(tag).string() + ": holds no usable key");
    return std::optional<PKey>(std::move(*key));
}

Result<PKey> KeyStore::createKey(std::string_view tag) const {
    auto key = Crypto::generateP256();
    if (!key) return key.error();
    auto saved = saveKey(tag, key->get());
    if (!saved) return saved.error();
    return std::move(*key);
}

Result<void> KeyStore::saveKey(std::string_view tag, EVP_PKEY* key) const {
    auto opened = open();
    if (!opened) return opened;
    auto pem = Crypto::privateKeyPEM(key);
    if (!pem) return pem.error();
    auto path = keyPath(tag);
    // A replaced key file must not keep looser bits than 0600.
    (void)removeIfPresent(path);
    return Files::replace(path, *pem, 0600);
}

Result<PKey> KeyStore::loadOrCreateKey(std::string_view tag) const {
    auto loaded = loadKey(tag);
    if (!loaded) return loaded.error();
    if (*loaded) return std::move(**loaded);
    return createKey(tag);
}

Result<void> KeyStore::removeKey(std::string_view tag) const {
    return removeIfPresent(keyPath(tag));
}

Result<std::optional<std::string>> KeyStore::readItem(std::string_view tag) const {
    return readIfPresent(itemPath(tag));
}

Result<void> KeyStore::writeItem(std::string_view tag, std::string_view bytes) const {
    auto opened = open();
    if (!opened) return opened;
    return Files::replace(itemPath(tag), bytes, 0600);
}

Result<void> KeyStore::removeItem(std::string_view tag) const {
    return removeIfPresent(itemPath(tag));
}

}  // namespace quillmeter
