#include <gtest/gtest.h>

#include <cstdlib>

#include "LedgerLines.h"
#include "ledger/Summary.h"

namespace quillmeter {
namespace {

using test::kAppId;
using test::recordBytes;

class SummaryTest : public ::testing::Test {
  protected:
    test::LineSigner device;
    PKey publicKey = device.publicKey();

    Summary summarize(const std::vector<std::string>& lines) const {
        return Summary(lines, publicKey.get(), kAppId);
    }
};

TEST_F(SummaryTest, CountsOnlyVerifiedFreshDatedLines) {
    const std::string a = recordBytes("msg_a");
    const std::string b = recordBytes("msg_b");
    test::LineSigner stranger;
    // A line whose assertion was made for `a` but whose record reads `record`.
    auto forged = [&](const std::string& record) {
        return nlohmann::json{{"record", record},
                              {"assertion", Crypto::base64(device.assertion(a, 1))}}
            .dump();
    };
    std::string changed = a;
    changed.replace(changed.find("msg_a"), 5, "msg_x");
    std::string spaced = a;
    spaced.replace(spaced.find("\"v\":1"), 5, "\"v\": 1");
    std::string extra = device.line(b, 2);
    extra.insert(1, R"("note":"hi",)");

    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::int64_t records;
        std::int64_t skipped;
    };
    const Case cases[] = {
        {"empty ledger", {}, 0, 0},
        {"one line", {device.line(a, 1)}, 1, 0},
        {"empty lines pass over", {"", device.line(a, 1), ""}, 1, 0},
        {"replayed line", {device.line(a, 1), device.line(a, 1)}, 1, 1},
        {"second line for one message", {device.line(a, 1), device.line(a, 2)}, 1, 1},
        {"another key", {stranger.line(a, 1)}, 0, 1},
        {"another app identifier", {device.line(a, 1, "OTHERTEAM1.org.example")}, 0, 1},
        {"the signed record itself", {forged(a)}, 1, 0},
        {"record changed after signing", {forged(changed)}, 0, 1},
        {"one space added to the record", {forged(spaced)}, 0, 1},
        {"36-byte authenticator data", {device.line(a, 1, kAppId, 36)}, 0, 1},
        {"longer authenticator data still counts", {device.line(a, 1, kAppId, 40)}, 1, 0},
        {"extra members are ignored", {device.line(a, 1), extra}, 2, 0},
        {"counters out of order",
         {device.line(a, 5), device.line(b, 3), device.line(recordBytes("c"), 7)},
         2,
         1},
        {"counter zero never counts", {device.line(a, 0)}, 0, 1},
        {"missing date, then the same message",
         {device.line(recordBytes("m", std::nullopt), 1), device.line(recordBytes("m"), 2)},
         0,
         2},
        {"date that is not an HTTP date", {device.line(recordBytes("m", "2024-01-01"), 1)}, 0, 1},
        {"not JSON", {"{\"record\":"}, 0, 1},
        {"members missing", {R"({"record":"x"})", R"({"assertion":"AA=="})"}, 0, 2},
        {"assertion not base64", {R"({"assertion":"@@@@","record":"x"})"}, 0, 1},
        {"assertion not a CBOR map", {R"({"assertion":"AQ==","record":"x"})"}, 0, 1},
        {"record not a record", {device.line("{\"v\":1}", 1)}, 0, 1},
    };
    for (const Case& c : cases) {
        Summary s = summarize(c.lines);
        EXPECT_EQ(s.records, c.records) << c.name;
        EXPECT_EQ(s.skipped, c.skipped) << c.name;
    }
}

TEST(SummaryEntryTest, ReadsTheTwoMembersOfAnyJSONForm) {
    using Entry = Summary::Entry;
    const std::pair<const char*, std::optional<std::pair<std::string, std::string>>> cases[] = {
        {R"({"assertion":"QQ==","record":"{\"a\":\"b/c\"}"})", {{"{\"a\":\"b/c\"}", "QQ=="}}},
        {R"({"assertion":"QQ==","record":"x\n\t\\\/\u00e9"})", {{"x\n\t\\/\xC3\xA9", "QQ=="}}},
        {R"({ "record" : "r", "assertion" : "a" })", {{"r", "a"}}},
        {R"({"assertion":"a","record":"r","extra":[1]})", {{"r", "a"}}},
        {R"({"assertion":"a","record":"r"} )", {{"r", "a"}}},
        {R"({"assertion":"a","record":"é"})", {{"é", "a"}}},
        {R"({"assertion":"a","record":"r"}x)", std::nullopt},
        {R"({"assertion":"a","record":"r\q"})", std::nullopt},
        {"{\"assertion\":\"a\",\"record\":\"r\x01\"}", std::nullopt},  // raw control character
        {"{\"assertion\":\"a\",\"record\":\"\xff\"}", std::nullopt},   // not UTF-8
        {R"({"assertion":"a","record":null})", std::nullopt},
        {R"({"assertion":"a","record":1})", std::nullopt},
        {R"({"assertion":"a"})", std::nullopt},
        {R"(["a","r"])", std::nullopt},
        {R"({"assertion":"a","record":"r")", std::nullopt},
    };
    for (const auto& [line, expected] : cases) {
        auto entry = Entry::decode(line);
        ASSERT_EQ(entry.has_value(), expected.has_value()) << line;
        if (entry) {
            EXPECT_EQ(entry->record, expected->first) << line;
            EXPECT_EQ(entry->assertion, expected->second) << line;
        }
    }
}

TEST_F(SummaryTest, SignatureMustBeDERAndValid) {
    const std::string a = recordBytes("msg_a");
    std::string authData = Crypto::sha256Bytes(kAppId) + std::string("\x01\x00\x00\x00\x01", 5);
    auto lineWith = [&](const std::string& sig) {
        std::string assertion = CBOREncoder()
                                    .map(2)
                                    .text("signature")
                                    .bytes(sig)
                                    .text("authenticatorData")
                                    .bytes(authData)
                                    .data();
        return nlohmann::json{{"record", a}, {"assertion", Crypto::base64(assertion)}}.dump();
    };
    std::string good = *Crypto::signSHA256(device.key.get(),
                                           Crypto::sha256Bytes(authData + Crypto::sha256Bytes(a)));
    EXPECT_EQ(summarize({lineWith(good)}).records, 1);
    for (const std::string& bad : {std::string(), std::string(64, '\x11'),
                                   good + std::string(1, '\0'), good.substr(0, good.size() - 1)}) {
        EXPECT_EQ(summarize({lineWith(bad)}).skipped, 1);
    }
}

TEST_F(SummaryTest, AddsUpPerUTCDayAndModelAndBatchesAgree) {
    std::vector<std::string> lines = {
        device.line(recordBytes("1", "Sun, 06 Nov 1994 08:49:37 GMT", "claude-opus-4", 1, 2), 1),
        device.line(recordBytes("2", "Sun, 06 Nov 1994 23:59:59 GMT", "claude-opus-4", 10, 20), 2),
        device.line(recordBytes("3", "Sun, 06 Nov 1994 23:59:59 GMT", "gpt-5", 5, 5), 3),
        device.line(recordBytes("4", "Mon, 07 Nov 1994 00:00:00 GMT", "claude-opus-4", 7, 7), 4),
        device.line(recordBytes("2", "Mon, 07 Nov 1994 00:00:00 GMT", "claude-opus-4", 9, 9), 5),
    };
    Summary whole = summarize(lines);
    EXPECT_EQ(whole.records, 4);
    EXPECT_EQ(whole.skipped, 1);
    EXPECT_EQ(whole.lastCounter, 4u);
    EXPECT_EQ(whole.days["1994-11-06"]["claude-opus-4"], (Usage{11, 22, 6, 8}));
    EXPECT_EQ(whole.days["1994-11-06"]["gpt-5"], (Usage{5, 5, 3, 4}));
    EXPECT_EQ(whole.days["1994-11-07"]["claude-opus-4"], (Usage{7, 7, 3, 4}));

    for (size_t split = 0; split <= lines.size(); ++split) {
        Summary batched;
        std::vector<std::string> first(lines.begin(), lines.begin() + split);
        std::vector<std::string> rest(lines.begin() + split, lines.end());
        batched.add(first, publicKey.get(), kAppId);
        batched.add(rest, publicKey.get(), kAppId);
        EXPECT_EQ(*batched.encoded(), *whole.encoded()) << split;
    }
}

TEST_F(SummaryTest, EncodingIsCompactWithSortedKeysAtEveryLevel) {
    EXPECT_EQ(*Summary().encoded(), R"({"days":{},"records":0,"skipped":0,"v":1})");
    Summary s =
        summarize({device.line(recordBytes("1", "Sun, 06 Nov 1994 08:49:37 GMT", "m", 1, 2), 1)});
    s.history = History{};
    s.history->undated["claude-x"] = Usage{1, 2, 3, 4};
    EXPECT_EQ(*s.encoded(),
              R"({"days":{"1994-11-06":{"m":{"cache_creation_input_tokens":4,)"
              R"("cache_read_input_tokens":3,"input_tokens":1,"output_tokens":2}}},)"
              R"("history":{"days":{},"undated":{"claude-x":{"cache_creation_input_tokens":4,)"
              R"("cache_read_input_tokens":3,"input_tokens":1,"output_tokens":2}}},)"
              R"("records":1,"skipped":0,"v":1})");
}

// A summary that counting can never make does not decode: a report would subtract its
// negative rows.
TEST(SummaryDecodeTest, RefusesWhatCountingNeverMakes) {
    EXPECT_TRUE(Summary::decode(R"({"days":{},"records":0,"skipped":0,"v":1})"));
    const char* refused[] = {
        R"({"days":{},"records":-1,"skipped":0,"v":1})",
        R"({"days":{},"records":0,"skipped":-3,"v":1})",
        R"({"days":{"2026-12-15":{"m":{"output_tokens":-9}}},"records":1,"skipped":0,"v":1})",
        R"({"days":{"Tuesday":{"m":{"output_tokens":9}}},"records":1,"skipped":0,"v":1})",
        R"({"days":{},"history":{"days":{"2026-13-01":{}},"undated":{}},"records":0,)"
        R"("skipped":0,"v":1})",
    };
    for (const char* text : refused) EXPECT_FALSE(Summary::decode(text)) << text;
}

// The direct reader of the encoding takes exactly the canonical bytes, and gives what the
// JSON path gives for them; every other text is left to the JSON path, which decides.
TEST(SummaryDecodeTest, TheDirectReaderTakesOnlyCanonicalBytes) {
    const std::string u1 =
        R"({"cache_creation_input_tokens":1,"cache_read_input_tokens":2,"input_tokens":3,)"
        R"("output_tokens":4})";
    const std::string tail = R"(,"records":1,"skipped":0,"v":1})";
    struct Case {
        std::string text;
        bool direct;  // the direct reader takes it
    };
    const Case cases[] = {
        {R"({"days":{},"records":0,"skipped":0,"v":1})", true},
        {R"({"days":{"2026-12-15":{"a":)" + u1 + R"(,"b b":)" + u1 + "}}" + tail, true},
        {R"({"days":{"2026-12-15":{"":)" + u1 + R"(},"2026-12-16":{}})" + tail, true},
        {R"({"days":{},"history":{"days":{"2026-11-01":{"x":)" + u1 + R"(}},"undated":{"y":)" + u1 +
             "}}" + tail,
         true},
        {R"({"days":{},"records":9223372036854775807,"skipped":0,"v":1})", true},
        // Decodes, but is not what the encoder writes: both readers refuse it as canonical.
        {R"({"days":{"2026-12-15":{"b":)" + u1 + R"(,"a":)" + u1 + "}}" + tail, false},
        {R"({"days":{"2026-12-16":{},"2026-12-15":{}})" + tail, false},
        {R"({"days":{"2026-12-15":{"a":)" + u1 + R"(,"a":)" + u1 + "}}" + tail, false},
        {R"({"days":{},"records":01,"skipped":0,"v":1})", false},
        {R"({"days":{}, "records":1,"skipped":0,"v":1})", false},
        {R"({"days":{},"skipped":0,"records":1,"v":1})", false},
        {R"({"days":{"2026-12-15":{"m":{"input_tokens":3}}})" + tail, false},
        {R"({"days":{},"records":1,"skipped":0,"v":1} )", false},
        // Names the encoder escapes, or that are not ASCII: left to the JSON path.
        {R"({"days":{"2026-12-15":{"a\"b":)" + u1 + "}}" + tail, false},
        {R"({"days":{"2026-12-15":{"\u00e9":)" + u1 + "}}" + tail, false},
        {"{\"days\":{\"2026-12-15\":{\"\xc3\xa9\":" + u1 + "}}" + tail, false},
        // Not summaries at all.
        {R"({"days":{},"records":9223372036854775808,"skipped":0,"v":1})", false},
        {R"({"days":{},"records":-1,"skipped":0,"v":1})", false},
        {R"({"days":{"2026-02-30":{}})" + tail, false},
        {R"({"days":{})", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto direct = Summary::decodeCanonical(c.text);
        auto general = Summary::decode(c.text);
        const bool canonical = general && *general->encoded() == c.text;
        EXPECT_EQ(direct.has_value(), c.direct);
        if (c.direct) {
            ASSERT_TRUE(canonical);
            EXPECT_EQ(direct->days, general->days);
            EXPECT_EQ(direct->history, general->history);
            EXPECT_EQ(direct->records, general->records);
            EXPECT_EQ(*direct->encoded(), c.text);
        }
    }
}

TEST_F(SummaryTest, SumsSaturateInsteadOfOverflowing) {
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    Summary s =
        summarize({device.line(recordBytes("1", "Sun, 06 Nov 1994 08:49:37 GMT", "m", max, 1), 1),
                   device.line(recordBytes("2", "Sun, 06 Nov 1994 08:49:37 GMT", "m", max, 1), 2)});
    EXPECT_EQ(s.days["1994-11-06"]["m"].inputTokens, max);
    EXPECT_EQ(s.days["1994-11-06"]["m"].outputTokens, 2);
}

// Older versions signed negative counts as they came. Such a line is skipped whole: it moves
// neither the counter nor the set of seen messages, and no total leaves the range or comes
// back down from its top.
TEST_F(SummaryTest, LinesWithNegativeCountsAreSkipped) {
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    auto record = [](const std::string& id, std::int64_t input, std::int64_t cacheRead) {
        Record r;
        r.msgId = id;
        r.model = "m";
        r.date = "Sun, 06 Nov 1994 08:49:37 GMT";
        r.inputTokens = input;
        r.outputTokens = 1;
        r.cacheReadInputTokens = cacheRead;
        return *r.encoded();
    };
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::int64_t records, skipped, input, cacheRead;
    };
    const Case cases[] = {
        {"the seen fault", {device.line(record("a", 5, -9223372036854761479), 1)}, 0, 1, -1, -1},
        {"negative after a saturated sum",
         {device.line(record("a", max, 0), 1), device.line(record("b", max, 0), 2),
          device.line(record("c", min, 0), 3)},
         2,
         1,
         max,
         0},
        {"negative does not spend its counter or message",
         {device.line(record("a", -1, 0), 5), device.line(record("a", 7, 2), 3)},
         1,
         1,
         7,
         2},
        {"zero counts", {device.line(record("a", 0, 0), 1)}, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Summary s = summarize(c.lines);
        EXPECT_EQ(s.records, c.records) << c.name;
        EXPECT_EQ(s.skipped, c.skipped) << c.name;
        if (c.records == 0) {
            EXPECT_TRUE(s.days.empty()) << c.name;
            continue;
        }
        EXPECT_EQ(s.days["1994-11-06"]["m"].inputTokens, c.input) << c.name;
        EXPECT_EQ(s.days["1994-11-06"]["m"].cacheReadInputTokens, c.cacheRead) << c.name;
    }
}

TEST(SummaryDayTest, UTCDayOfHTTPDates) {
    // The machine's zone must not matter.
    setenv("TZ", "Pacific/Kiritimati", 1);
    const std::pair<const char*, const char*> days[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06"},
        {"Sun, 06 Nov 1994 23:59:59 GMT", "1994-11-06"},
        {"Mon, 07 Nov 1994 00:00:00 GMT", "1994-11-07"},
        {"Thu, 29 Feb 2024 12:00:00 GMT", "2024-02-29"},
        {"Wed, 31 Dec 2025 23:30:00 UTC", "2025-12-31"},
        {"Wed, 31 Dec 2025 20:00:00 PST", "2026-01-01"},
        {"Thu, 01 Jan 2026 01:00:00 GMT+02:00", "2025-12-31"},
        {"thu, 01 jan 2026 01:00:00 GMT", "2026-01-01"},
        {"Fri, 01 Jan 2026 01:00:00 GMT", "2026-01-01"},  // the weekday is not checked
    };
    for (const auto& [date, day] : days) EXPECT_EQ(Summary::utcDay(date), day) << date;
    for (const char* bad :
         {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994", "2024-01-01T00:00:00Z",
          "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 XYZ",
          "Sun, 06 Nov 1994 08:49:37 GMT junk", "Fri, 29 Feb 2023 00:00:00 GMT",
          "Sun, 31 Apr 1994 00:00:00 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
          "Sun, 06 Nov 1994 08:60:00 GMT", "Sun, 00 Nov 1994 08:00:00 GMT",
          "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 94 08:49:37 GMT"}) {
        EXPECT_FALSE(Summary::utcDay(bad)) << bad;
    }
    unsetenv("TZ");
}

}  // namespace
}  // namespace quillmeter
