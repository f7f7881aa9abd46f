#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "usage/Record.h"
#include "usage/Usage.h"

namespace quillmeter {
namespace {

MessageUsage sample(std::string model = "claude-opus-4") {
    return MessageUsage{"msg_01", std::move(model), Usage{12, 345, 2048, 0}};
}

TEST(RecordTest, EncodesCanonicalBytes) {
    Record r(sample(), "req_9", "Tue, 15 Dec 2026 10:00:00 GMT");
    EXPECT_EQ(*r.encoded(),
              R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":2048,)"
              R"("date":"Tue, 15 Dec 2026 10:00:00 GMT","input_tokens":12,"model":"claude-opus-4",)"
              R"("msg_id":"msg_01","output_tokens":345,"request_id":"req_9","v":1})");
}

TEST(RecordTest, LeavesOutAbsentOptionalKeys) {
    Record r(sample(), std::nullopt, std::nullopt);
    EXPECT_EQ(
        *r.encoded(),
        R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":2048,)"
        R"("input_tokens":12,"model":"claude-opus-4","msg_id":"msg_01","output_tokens":345,"v":1})");
}

TEST(RecordTest, WritesSlashAndNonASCIIRawAndEscapesControls) {
    Record r(sample("org/modèl\"\n"), std::nullopt, std::nullopt);
    std::string bytes = *r.encoded();
    EXPECT_NE(bytes.find(R"("model":"org/modèl\"\n")"), std::string::npos) << bytes;
    EXPECT_EQ(bytes, *r.encoded());
}

TEST(RecordTest, NegativeCountsInPlainDecimal) {
    Record r(MessageUsage{"m", "x", Usage{-5, 0, 0, 0}}, std::nullopt, std::nullopt);
    EXPECT_NE(r.encoded()->find(R"("input_tokens":-5,)"), std::string::npos);
}

TEST(RecordTest, InvalidUTF8FailsToEncode) {
    Record r(sample(), std::string("\xff\xfe"), std::nullopt);
    EXPECT_FALSE(r.encoded().ok());
}

TEST(RecordTest, DecodeRoundTrips) {
    for (const Record& r :
         {Record(sample(), "req", "date"), Record(sample(), std::nullopt, std::nullopt),
          Record(sample("a/é"), std::nullopt, "d")}) {
        auto back = Record::decode(*r.encoded());
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, r);
    }
}

TEST(RecordTest, DecodeAcceptsNullOptionalsAndExtraKeys) {
    auto r = Record::decode(
        R"({"v":1,"model":"m","msg_id":"i","input_tokens":1,"output_tokens":2,)"
        R"("cache_read_input_tokens":3,"cache_creation_input_tokens":4,"date":null,"request_id":null,"extra":[1]})");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->date);
    EXPECT_FALSE(r->requestId);
    EXPECT_EQ(r->cacheCreationInputTokens, 4);
}

TEST(RecordTest, DecodeRefusesMissingOrMistypedKeys) {
    const std::string good =
        R"("model":"m","msg_id":"i","input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3,"cache_creation_input_tokens":4)";
    const char* bad[] = {
        R"({"model":"m","msg_id":"i","input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3,"cache_creation_input_tokens":4})",
        R"({"v":"1","model":"m","msg_id":"i","input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3,"cache_creation_input_tokens":4})",
        R"({"v":1,"model":"m","msg_id":"i","input_tokens":1.5,"output_tokens":2,"cache_read_input_tokens":3,"cache_creation_input_tokens":4})",
        R"({"v":1,"model":5,"msg_id":"i","input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3,"cache_creation_input_tokens":4})",
        R"({"v":1,"model":"m","msg_id":"i","input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3})",
        R"({"v":1,"model":"m","msg_id":"i","input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3,"cache_creation_input_tokens":4,"date":7})",
        R"({"v":1,"model":"m","msg_id":"i","input_tokens":18446744073709551615,"output_tokens":2,"cache_read_input_tokens":3,"cache_creation_input_tokens":4})",
        "[1]",
        "",
        "{",
        "null",
    };
    EXPECT_TRUE(Record::decode("{\"v\":1," + good + "}"));
    for (const char* text : bad) EXPECT_FALSE(Record::decode(text)) << text;
}

TEST(UsageTest, DecodesWithOptionalKeysAndRefusesNonIntegers) {
    struct Case {
        const char* json;
        std::optional<Usage> expected;
    } cases[] = {
        {R"({"input_tokens":3,"output_tokens":4})", Usage{3, 4, 0, 0}},
        {R"({"input_tokens":3,"cache_read_input_tokens":null})", Usage{3, 0, 0, 0}},
        {R"({"cache_creation_input_tokens":9,"other":"x"})", Usage{0, 0, 0, 9}},
        {R"({})", Usage{}},
        {R"({"input_tokens":1.5})", std::nullopt},
        {R"({"input_tokens":"1"})", std::nullopt},
        {R"({"output_tokens":true})", std::nullopt},
        {R"([])", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Usage::fromJSON(nlohmann::json::parse(c.json)), c.expected) << c.json;
    }
}

TEST(UsageTest, EncodesAllFourKeys) {
    EXPECT_EQ(
        Usage{}.toJSON().dump(),
        R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":0,"output_tokens":0})");
}

}  // namespace
}  // namespace quillmeter

namespace quillmeter {
namespace {

TEST(UsageTest, SaturatingAddNeverWraps) {
    struct Case {
        std::int64_t a, b, sum;
    } cases[] = {
        {INT64_MAX, 1, INT64_MAX},     {INT64_MAX, INT64_MAX, INT64_MAX},
        {INT64_MIN, -1, INT64_MIN},    {INT64_MIN, INT64_MIN, INT64_MIN},
        {INT64_MAX, INT64_MIN, -1},    {INT64_MIN, INT64_MAX, -1},
        {1, INT64_MIN, INT64_MIN + 1}, {-1, INT64_MAX, INT64_MAX - 1},
        {INT64_MAX - 3, 3, INT64_MAX}, {INT64_MIN + 3, -4, INT64_MIN},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Usage::saturatingAdd(c.a, c.b), c.sum) << c.a << " + " << c.b;
    }
}

TEST(UsageTest, AddingSaturatesAtTheEndsOfTheRange) {
    Usage u{INT64_MAX - 1, INT64_MIN + 1, 5, 0};
    u.add(Usage{5, -5, 7, -3});
    EXPECT_EQ(u, (Usage{INT64_MAX, INT64_MIN, 12, -3}));
}

}  // namespace
}  // namespace quillmeter
