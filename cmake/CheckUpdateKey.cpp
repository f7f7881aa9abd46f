// Configure-time check of the update signing key: exits 0 when the base64 text given is an
// Ed25519 public key the program will accept, 1 otherwise.
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "platform/Ed25519Point.h"

int main(int argc, char** argv) {
    if (argc != 2) return 1;
    const std::string text = argv[1];
    unsigned char raw[64] = {};
    if (text.size() != 44) return 1;
    const int length = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    // 44 characters with one "=" of padding are 32 bytes; EVP_DecodeBlock counts the padding.
    if (length != 33 || text.back() != '=' || text[42] == '=') return 1;
    const std::string key(reinterpret_cast<const char*>(raw), 32);
    return quillmeter::Ed25519Point::isPublicKey(key) ? 0 : 1;
}
