#include "platform/Ed25519Point.h"

#include <openssl/bn.h>

#include <array>
#include <memory>
#include <optional>

namespace quillmeter {
namespace {

struct BNFree {
    void operator()(BIGNUM* n) const noexcept { BN_free(n); }
};
struct CtxFree {
    void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};
using BN = std::unique_ptr<BIGNUM, BNFree>;

BN number() {
    return BN(BN_new());
}

// Arithmetic in GF(2^255 - 19) on the curve -x^2 + y^2 = 1 + d x^2 y^2, affine coordinates.
// The addition law is complete on this curve (d is not a square), so doubling needs no
// special cases. Any failure of the library makes the whole answer "no point".
class Field {
  public:
    Field() : ctx_(BN_CTX_new()), p_(number()), d_(number()) {
        ok_ = ctx_ && p_ && d_ && BN_set_word(p_.get(), 1) && BN_lshift(p_.get(), p_.get(), 255) &&
              BN_sub_word(p_.get(), 19);
        // d = -121665 / 121666
        BN num = number(), den = number();
        ok_ = ok_ && num && den && BN_set_word(num.get(), 121665) &&
              BN_sub(num.get(), p_.get(), num.get()) && BN_set_word(den.get(), 121666) &&
              BN_mod_inverse(den.get(), den.get(), p_.get(), ctx_.get()) != nullptr &&
              BN_mod_mul(d_.get(), num.get(), den.get(), p_.get(), ctx_.get());
    }

    struct Point {
        BN x, y;
    };

    // RFC 8032, 5.1.3: y little-endian in the low 255 bits, the sign of x in the top bit.
    std::optional<Point> decode(std::string_view encoded, bool canonical) {
        if (!ok_ || encoded.size() != 32) return std::nullopt;
        std::array<unsigned char, 32> bytes{};
        for (std::size_t i = 0; i < 32; ++i) bytes[i] = static_cast<unsigned char>(encoded[i]);
        const bool sign = (bytes[31] & 0x80) != 0;
        bytes[31] &= 0x7F;
        Point P{number(), number()};
        BN u = number(), v = number(), y2 = number();
        if (!P.x || !P.y || !u || !v || !y2) return std::nullopt;
        if (BN_lebin2bn(bytes.data(), 32, P.y.get()) == nullptr) return std::nullopt;
        if (BN_cmp(P.y.get(), p_.get()) >= 0) {
            if (canonical) return std::nullopt;
            if (!BN_sub(P.y.get(), P.y.get(), p_.get())) return std::nullopt;
        }
        // x^2 = (y^2 - 1) / (d y^2 + 1)
        if (!BN_mod_sqr(y2.get(), P.y.get(), p_.get(), ctx_.get()) ||
            !BN_mod_sub(u.get(), y2.get(), BN_value_one(), p_.get(), ctx_.get()) ||
            !BN_mod_mul(v.get(), d_.get(), y2.get(), p_.get(), ctx_.get()) ||
            !BN_mod_add(v.get(), v.get(), BN_value_one(), p_.get(), ctx_.get()) ||
            BN_mod_inverse(v.get(), v.get(), p_.get(), ctx_.get()) == nullptr ||
            !BN_mod_mul(u.get(), u.get(), v.get(), p_.get(), ctx_.get())) {
            return std::nullopt;
        }
        if (BN_is_zero(u.get())) {
            if (sign && canonical) return std::nullopt;
            BN_zero(P.x.get());
            return P;
        }
        // No square root: no point with this y.
        if (BN_mod_sqrt(P.x.get(), u.get(), p_.get(), ctx_.get()) == nullptr) return std::nullopt;
        if (BN_is_odd(P.x.get()) != sign && !BN_sub(P.x.get(), p_.get(), P.x.get())) {
            return std::nullopt;
        }
        return P;
    }

    // 2P = ((2xy) / (1 + d x^2 y^2), (y^2 + x^2) / (1 - d x^2 y^2))
    bool twice(Point& P) {
        BN xy = number(), dxy2 = number(), x2 = number(), y2 = number(), t = number();
        if (!xy || !dxy2 || !x2 || !y2 || !t) return false;
        return BN_mod_mul(xy.get(), P.x.get(), P.y.get(), p_.get(), ctx_.get()) &&
               BN_mod_sqr(dxy2.get(), xy.get(), p_.get(), ctx_.get()) &&
               BN_mod_mul(dxy2.get(), dxy2.get(), d_.get(), p_.get(), ctx_.get()) &&
               BN_mod_sqr(x2.get(), P.x.get(), p_.get(), ctx_.get()) &&
               BN_mod_sqr(y2.get(), P.y.get(), p_.get(), ctx_.get()) &&
               // x' = 2xy / (1 + dxy2)
               BN_mod_add(t.get(), BN_value_one(), dxy2.get(), p_.get(), ctx_.get()) &&
               BN_mod_inverse(t.get(), t.get(), p_.get(), ctx_.get()) != nullptr &&
               BN_mod_add(xy.get(), xy.get(), xy.get(), p_.get(), ctx_.get()) &&
               BN_mod_mul(P.x.get(), xy.get(), t.get(), p_.get(), ctx_.get()) &&
               // y' = (y2 + x2) / (1 - dxy2)
               BN_mod_sub(t.get(), BN_value_one(), dxy2.get(), p_.get(), ctx_.get()) &&
               BN_mod_inverse(t.get(), t.get(), p_.get(), ctx_.get()) != nullptr &&
               BN_mod_add(y2.get(), y2.get(), x2.get(), p_.get(), ctx_.get()) &&
               BN_mod_mul(P.y.get(), y2.get(), t.get(), p_.get(), ctx_.get());
    }

    // Whether 8P is the neutral point (0, 1); none when the arithmetic failed.
    std::optional<bool> smallOrder(Point P) {
        for (int i = 0; i < 3; ++i) {
            if (!twice(P)) return std::nullopt;
        }
        return BN_is_zero(P.x.get()) && BN_is_one(P.y.get());
    }

  private:
    std::unique_ptr<BN_CTX, CtxFree> ctx_;
    BN p_, d_;
    bool ok_ = false;
};

}  // namespace

bool Ed25519Point::isPublicKey(std::string_view encoded) {
    Field field;
    auto point = field.decode(encoded, true);
    if (!point) return false;
    return field.smallOrder(std::move(*point)) == false;
}

bool Ed25519Point::hasSmallOrder(std::string_view encoded) {
    Field field;
    auto point = field.decode(encoded, false);
    if (!point) return false;
    return field.smallOrder(std::move(*point)) == true;
}

}  // namespace quillmeter
