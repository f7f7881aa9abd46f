#include "platform/Crypto.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/Ed25519Point.h"

namespace quillmeter {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

Crypto::Digest Crypto::sha256(std::string_view bytes) {
    Digest d{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
    return d;
}

std::string Crypto::sha256Bytes(std::string_view bytes) {
    Digest d = sha256(bytes);
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

std::string Crypto::hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

Result<Crypto::Digest> Crypto::sha256File(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(path.string() + ": " + std::strerror(errno));
    MDCtxPtr context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return fail("SHA-256: " + lastError());
    }
    std::vector<char> buffer(std::size_t{1} << 16);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return fail(path.string() + ": read error");
    Digest d{};
    EVP_DigestFinal_ex(context.get(), d.data(), nullptr);
    return d;
}

std::string Crypto::base64(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest == 1) {
        unsigned v = at(i) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> Crypto::fromBase64(std::string_view text) {
    // 0-63 for the alphabet, 64 for everything else ('=' included: padding is handled apart).
    static const auto kValues = [] {
        std::array<std::uint8_t, 256> t{};
        t.fill(64);
        for (int k = 0; k < 64; ++k)
            t[static_cast<unsigned char>(kAlphabet[k])] = static_cast<std::uint8_t>(k);
        return t;
    }();
    if (text.size() % 4 != 0) return std::nullopt;
    if (text.empty()) return std::string();
    auto at = [&](size_t k) { return kValues[static_cast<unsigned char>(text[k])]; };
    size_t pad = text[text.size() - 1] != '=' ? 0 : text[text.size() - 2] != '=' ? 1 : 2;
    std::string out(text.size() / 4 * 3 - pad, '\0');
    size_t o = 0;
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        size_t p = last ? pad : 0;
        unsigned v[4];
        for (size_t k = 0; k < 4 - p; ++k) {
            v[k] = at(i + k);
            if (v[k] > 63) return std::nullopt;
        }
        for (size_t k = 4 - p; k < 4; ++k) v[k] = 0;
        unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out[o++] = static_cast<char>((n >> 16) & 255);
        if (p < 2) out[o++] = static_cast<char>((n >> 8) & 255);
        if (p < 1) out[o++] = static_cast<char>(n & 255);
        // Padding bits must be zero, so every text has one decoding.
        if ((p == 1 && (n & 0xff) != 0) || (p == 2 && (n & 0xffff) != 0)) return std::nullopt;
    }
    return out;
}

Result<std::string> Crypto::randomBytes(std::size_t count) {
    std::string out(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
        return fail("random bytes: " + lastError());
    }
    return out;
}

Result<PKey> Crypto::generateP256() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) return fail("key generation: " + lastError());
    return PKey(key);
}

Result<std::string> Crypto::p256PublicPoint(EVP_PKEY* key) {
    unsigned char buf[65];
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buf, sizeof buf,
                                        &len) != 1 ||
        len != 65) {
        return fail("public key: " + lastError());
    }
    return std::string(reinterpret_cast<char*>(buf), len);
}

std::optional<PKey> Crypto::p256FromPoint(std::string_view point) {
    if (point.size() != 65 || point[0] != 0x04) return std::nullopt;
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return std::nullopt;
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(point.data()),
                                          point.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    return PKey(key);
}

Result<std::string> Crypto::signSHA256(EVP_PKEY* key, std::string_view message) {
    MDCtxPtr ctx(EVP_MD_CTX_new());
    size_t len = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
        return fail("signing: " + lastError());
    }
    std::string sig(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
        return fail("signing: " + lastError());
    }
    sig.resize(len);
    return sig;
}

bool Crypto::verifySHA256(EVP_PKEY* key, std::string_view message, std::string_view derSignature) {
    MDCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
        ERR_clear_error();
        return false;
    }
    int ok = EVP_DigestVerify(
        ctx.get(), reinterpret_cast<const unsigned char*>(derSignature.data()), derSignature.size(),
        reinterpret_cast<const unsigned char*>(message.data()), message.size());
    if (ok != 1) ERR_clear_error();
    return ok == 1;
}

Result<std::string> Crypto::privateKeyPEM(EVP_PKEY* key) {
    BIOPtr bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return fail("key encoding: " + lastError());
    }
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

bool Crypto::verifyEd25519(std::string_view publicKey, std::string_view message,
                           std::string_view signature) {
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    // OpenSSL accepts keys and R of small order, under which signatures can be made without
    // the private key.
    if (!Ed25519Point::isPublicKey(publicKey) ||
        Ed25519Point::hasSmallOrder(signature.substr(0, 32))) {
        return false;
    }
    PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                         reinterpret_cast<const unsigned char*>(publicKey.data()),
                                         publicKey.size()));
    MDCtxPtr context(EVP_MD_CTX_new());
    const bool valid =
        key && context &&
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                         message.size()) == 1;
    ERR_clear_error();
    return valid;
}

Result<std::string> Crypto::signEd25519(EVP_PKEY* key, std::string_view message) {
    MDCtxPtr context(EVP_MD_CTX_new());
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    if (!context || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519 ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        length != 64) {
        return fail("Ed25519 signing failed: " + lastError());
    }
    return signature;
}

std::optional<PKey> Crypto::privateKeyFromPEM(std::string_view pem) {
    BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return std::nullopt;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (key == nullptr) {
        ERR_clear_error();
        return std::nullopt;
    }
    return PKey(key);
}

std::string Crypto::lastError() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

}  // namespace quillmeter
