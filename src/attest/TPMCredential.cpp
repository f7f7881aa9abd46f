#include "attest/TPMCredential.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <cstdint>

#include "platform/Crypto.h"
#include "platform/OpenSSLPointers.h"

namespace quillmeter {
namespace {

using CipherCtxPtr = OpenSSLPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

constexpr std::size_t kDigest = 32;  // SHA-256, the endorsement key's name algorithm

void appendU32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

std::string sized(std::string_view bytes) {
    std::string out;
    out.push_back(static_cast<char>(bytes.size() >> 8));
    out.push_back(static_cast<char>(bytes.size() & 0xff));
    out.append(bytes);
    return out;
}

std::string hmacSHA256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &length);
    return std::string(reinterpret_cast<const char*>(out), length);
}

Error credentialError(const char* what) {
    return fail(std::string("TPM credential: ") + what + ": " + Crypto::lastError());
}

Result<std::string> oaepEncrypt(EVP_PKEY* key, std::string_view seed) {
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    // The label is the string "IDENTITY" with its terminating zero; OpenSSL takes it over.
    static constexpr char kLabel[] = "IDENTITY";
    auto* label = static_cast<unsigned char*>(OPENSSL_memdup(kLabel, sizeof kLabel));
    if (!ctx || label == nullptr || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1) {
        OPENSSL_free(label);
        return credentialError("encrypting the seed");
    }
    if (EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), label, sizeof kLabel) != 1) {
        OPENSSL_free(label);
        return credentialError("encrypting the seed");
    }
    std::size_t length = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(seed.data());
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &length, in, seed.size()) != 1) {
        return credentialError("encrypting the seed");
    }
    std::string out(length, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length, in,
                         seed.size()) != 1) {
        return credentialError("encrypting the seed");
    }
    out.resize(length);
    return out;
}

Result<std::string> aes128CFB(std::string_view key, std::string_view plain) {
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    const unsigned char iv[16] = {};
    std::string out(plain.size(), '\0');
    int length = 0;
    int tail = 0;
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cfb128(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()), iv) != 1 ||
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + length,
                            &tail) != 1) {
        return credentialError("encrypting the secret");
    }
    return out;
}

}  // namespace

std::string TPMCredential::kdfa(std::string_view key, std::string_view label,
                                std::string_view contextU, std::string_view contextV,
                                std::size_t bits) {
    std::string out;
    for (std::uint32_t counter = 1; out.size() * 8 < bits; ++counter) {
        std::string data;
        appendU32(data, counter);
        data.append(label);
        data.push_back('\0');
        data.append(contextU);
        data.append(contextV);
        appendU32(data, static_cast<std::uint32_t>(bits));
        out += hmacSHA256(key, data);
    }
    out.resize((bits + 7) / 8);
    return out;
}

Result<TPMCredential> TPMCredential::make(EVP_PKEY* endorsementKey, std::string_view name,
                                          std::string_view secret) {
    if (secret.empty() || secret.size() > kDigest) return fail("TPM credential: bad secret size");
    if (EVP_PKEY_get_base_id(endorsementKey) != EVP_PKEY_RSA) {
        return fail("TPM credential: the endorsement key is not RSA");
    }
    auto seed = Crypto::randomBytes(kDigest);
    if (!seed) return seed.error();
    auto encryptedSeed = oaepEncrypt(endorsementKey, *seed);
    if (!encryptedSeed) return encryptedSeed.error();

    const std::string symmetricKey = kdfa(*seed, "STORAGE", name, {}, 128);
    auto encIdentity = aes128CFB(symmetricKey, sized(secret));
    if (!encIdentity) return encIdentity.error();
    const std::string hmacKey = kdfa(*seed, "INTEGRITY", {}, {}, kDigest * 8);
    const std::string outerHMAC = hmacSHA256(hmacKey, *encIdentity + std::string(name));
    OPENSSL_cleanse(seed->data(), seed->size());

    TPMCredential credential;
    credential.credentialBlob = sized(outerHMAC) + *encIdentity;
    credential.encryptedSecret = std::move(*encryptedSeed);
    return credential;
}

}  // namespace quillmeter
