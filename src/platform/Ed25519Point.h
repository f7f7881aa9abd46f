#pragma once

#include <string_view>

namespace quillmeter {

// The points of the Ed25519 curve (RFC 8032, section 5.1) as far as signature checks need
// them. OpenSSL verifies a signature under any 32 bytes that decode, and a point of small
// order (one of the eight whose multiple by the cofactor 8 is the neutral point) as a public
// key or as a signature's R lets signatures be made without a private key: such keys and
// such R are refused here. Pure; never throws.
class Ed25519Point {
  public:
    // Whether `encoded` is a usable public key: 32 bytes, the canonical encoding of a point of
    // the curve (y below the field prime, x recoverable, no sign bit on x = 0), of large order.
    static bool isPublicKey(std::string_view encoded);

    // Whether `encoded` (32 bytes, y read modulo the field prime as verifiers read it) decodes
    // to a point of small order. False for bytes that are no point at all.
    static bool hasSmallOrder(std::string_view encoded);
};

}  // namespace quillmeter
