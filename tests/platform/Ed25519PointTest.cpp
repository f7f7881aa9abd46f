#include <gtest/gtest.h>

#include <string>

#include "platform/Crypto.h"
#include "platform/Ed25519Point.h"

namespace quillmeter {
namespace {

std::string bytes(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The eight points of small order, canonically encoded: the neutral point, the point of order
// 2, the two of order 4 and the four of order 8.
const char* const kSmallOrder[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
};

TEST(Ed25519PointTest, SmallOrderPointsAreNoKeys) {
    for (const char* hex : kSmallOrder) {
        SCOPED_TRACE(hex);
        EXPECT_TRUE(Ed25519Point::hasSmallOrder(bytes(hex)));
        EXPECT_FALSE(Ed25519Point::isPublicKey(bytes(hex)));
    }
}

TEST(Ed25519PointTest, AcceptsARealKeyAndRefusesWhatIsNoPoint) {
    const auto key = Crypto::fromBase64("AkPzMXxVl/PStbCBpsgQcCw0+sG1skiYXcxJ76u0enU=");
    ASSERT_TRUE(key);
    EXPECT_TRUE(Ed25519Point::isPublicKey(*key));
    EXPECT_FALSE(Ed25519Point::hasSmallOrder(*key));

    // y = 2 has no x on the curve.
    EXPECT_FALSE(Ed25519Point::isPublicKey(
        bytes("0200000000000000000000000000000000000000000000000000000000000000")));
    // y = p + 1: the neutral point, not canonically encoded; small order to a verifier.
    const std::string pPlusOne =
        bytes("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    EXPECT_FALSE(Ed25519Point::isPublicKey(pPlusOne));
    EXPECT_TRUE(Ed25519Point::hasSmallOrder(pPlusOne));
    EXPECT_FALSE(Ed25519Point::isPublicKey(key->substr(0, 31)));
}

// Under a key of small order, R a point of small order and S = 0 pass the plain Ed25519
// check for many messages: no private key is needed to forge them.
TEST(Ed25519PointTest, VerificationRefusesSmallOrderKeysAndR) {
    for (const char* key : kSmallOrder) {
        for (const char* r : kSmallOrder) {
            const std::string signature = bytes(r) + std::string(32, '\0');
            for (int m = 0; m < 8; ++m) {
                SCOPED_TRACE(std::string(key) + " " + r + " " + std::to_string(m));
                EXPECT_FALSE(
                    Crypto::verifyEd25519(bytes(key), "message " + std::to_string(m), signature));
            }
        }
    }
}

}  // namespace
}  // namespace quillmeter
