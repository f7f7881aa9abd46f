#include <gtest/gtest.h>

#include <limits>

#include "attest/CBOR.h"
#include "attest/CBOREncoder.h"

namespace quillmeter {
namespace {

std::string unhex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

CBOR text(std::string s) {
    return CBOR{CBOR::Text{std::move(s)}};
}
CBOR bytes(std::string s) {
    return CBOR{CBOR::Bytes{std::move(s)}};
}

TEST(CBORTest, DecodesTheSubset) {
    struct Case {
        const char* hex;
        CBOR expected;
    };
    const Case cases[] = {
        {"00", CBOR{std::uint64_t{0}}},
        {"17", CBOR{std::uint64_t{23}}},
        {"1818", CBOR{std::uint64_t{24}}},
        {"1b0000000100000000", CBOR{std::uint64_t{1} << 32}},
        {"40", bytes("")},  // empty byte string as the last item
        {"4401020304", bytes("\x01\x02\x03\x04")},
        {"6161", text("a")},
        {"6361ff62", text("a\xEF\xBF\xBD"
                          "b")},  // invalid UTF-8 becomes U+FFFD
        {"820140", CBOR{CBOR::Array{CBOR{std::uint64_t{1}}, bytes("")}}},
        {"a2616101616102", CBOR{CBOR::Map{{"a", CBOR{std::uint64_t{2}}}}}},  // last "a" wins
        {"01ffff", CBOR{std::uint64_t{1}}},  // bytes after the first item are ignored
        {"a0", CBOR{CBOR::Map{}}},
        {"20", CBOR{CBOR::Negative{0}}},  // -1
        {"3bffffffffffffffff", CBOR{CBOR::Negative{~std::uint64_t{0}}}},
    };
    for (const Case& c : cases) {
        auto decoded = CBOR::decode(unhex(c.hex));
        ASSERT_TRUE(decoded) << c.hex;
        EXPECT_EQ(*decoded, c.expected) << c.hex;
    }
}

TEST(CBORTest, RefusesEverythingOutsideTheSubset) {
    const char* refused[] = {
        "",                    // no item
        "a10102",              // map key that is not text
        "a1400102",            // byte-string map key
        "450102",              // byte string running past the end
        "9f01ff",              // indefinite-length array
        "5f40ff",              // indefinite-length byte string
        "1c",                  // reserved additional information
        "19ff",                // argument cut short
        "c001",                // tag
        "f5",                  // true
        "f6",                  // null
        "fa3f800000",          // float
        "8201",                // array one item short
        "a16161",              // map value missing
        "9bffffffffffffffff",  // huge announced count
        "bbffffffffffffffff",  // huge announced map
        "7bffffffffffffffff",  // huge announced text
    };
    for (const char* hex : refused) {
        EXPECT_FALSE(CBOR::decode(unhex(hex))) << hex;
    }
}

TEST(CBORTest, BoundsNesting) {
    auto nested = [](int depth) {
        return std::string(static_cast<size_t>(depth), '\x81') + '\x01';
    };
    EXPECT_TRUE(CBOR::decode(nested(CBOR::kMaxDepth)));
    EXPECT_FALSE(CBOR::decode(nested(CBOR::kMaxDepth + 1)));
    EXPECT_FALSE(CBOR::decode(nested(100000)));
}

TEST(CBORTest, AccessorsAnswerOnlyForTheirCase) {
    auto map = CBOR::decode(unhex("a261614101616202"));
    ASSERT_TRUE(map);
    ASSERT_NE((*map)["a"], nullptr);
    EXPECT_EQ(*(*map)["a"]->bytes(), "\x01");
    EXPECT_EQ((*map)["a"]->text(), nullptr);
    EXPECT_EQ((*map)["b"]->bytes(), nullptr);
    EXPECT_EQ((*map)["missing"], nullptr);
    EXPECT_EQ((*(*map)["b"])["a"], nullptr);  // subscript of a non-map
    EXPECT_EQ(map->bytes(), nullptr);
}

TEST(CBORTest, EncoderOutputDecodesToTheSameValues) {
    const std::uint64_t numbers[] = {0,          23,
                                     24,         255,
                                     256,        65535,
                                     65536,      0xffffffffull,
                                     1ull << 32, std::numeric_limits<std::uint64_t>::max()};
    for (std::uint64_t n : numbers) {
        auto decoded = CBOR::decode(CBOREncoder().uint(n).data());
        ASSERT_TRUE(decoded) << n;
        EXPECT_EQ(*decoded->uint(), n);
    }
    std::string big(70000, 'x');
    CBOREncoder e;
    e.map(2).text("signature").bytes(big).text("list").array(2).text("é").uint(7);
    auto decoded = CBOR::decode(e.data());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*(*decoded)["signature"]->bytes(), big);
    const CBOR::Array* list = (*decoded)["list"]->array();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(*(*list)[0].text(), "é");
    EXPECT_EQ(CBOREncoder().uint(24).data(), unhex("1818"));  // shortest form
    EXPECT_EQ(CBOREncoder().bytes("").data(), unhex("40"));
}

TEST(CBORTest, SignedIntegersRoundTripWhereTheyFit) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t value;
        const char* hex;
    };
    const Case cases[] = {{-1, "20"},
                          {-7, "26"},
                          {-24, "37"},
                          {-25, "3818"},
                          {0, "00"},
                          {kMax, "1b7fffffffffffffff"},
                          {kMin, "3b7fffffffffffffff"},
                          {-257, "390100"}};
    for (const Case& c : cases) {
        EXPECT_EQ(CBOREncoder().integer(c.value).data(), unhex(c.hex)) << c.value;
        auto decoded = CBOR::decode(unhex(c.hex));
        ASSERT_TRUE(decoded) << c.hex;
        EXPECT_EQ(decoded->integer(), c.value) << c.hex;
    }
    // Integers beyond 64 signed bits decode but have no signed value.
    EXPECT_FALSE(CBOR::decode(unhex("3bffffffffffffffff"))->integer());
    EXPECT_FALSE(CBOR::decode(unhex("1bffffffffffffffff"))->integer());
    EXPECT_FALSE(CBOR::decode(unhex("40"))->integer());
}

}  // namespace
}  // namespace quillmeter
