#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "history/History.h"
#include "platform/JSON.h"
#include "support/ParsedJSON.h"
#include "support/UsageOf.h"

namespace quillmeter {
namespace {

using test::U;

nlohmann::json J(std::string_view text) {
    return test::parsedJSON(text);
}

TEST(HistoryTest, JSONFormHasSortedKeysAtEveryLevelAndRoundTrips) {
    History h;
    h.days["2025-03-02"]["claude-b"] = U(1, 2, 3, 4);
    h.days["2025-03-01"]["claude-a"] = U(5, 6, 7, 8);
    h.undated["claude-z"] = U(0, 1, 0, 0);
    h.undated["claude-a"] = U(9, 0, 0, 0);

    EXPECT_EQ(*JSON::compact(h.toJSON()),
              R"({"days":{"2025-03-01":{"claude-a":{"cache_creation_input_tokens":8,)"
              R"("cache_read_input_tokens":7,"input_tokens":5,"output_tokens":6}},)"
              R"("2025-03-02":{"claude-b":{"cache_creation_input_tokens":4,)"
              R"("cache_read_input_tokens":3,"input_tokens":1,"output_tokens":2}}},)"
              R"("undated":{"claude-a":{"cache_creation_input_tokens":0,)"
              R"("cache_read_input_tokens":0,"input_tokens":9,"output_tokens":0},)"
              R"("claude-z":{"cache_creation_input_tokens":0,"cache_read_input_tokens":0,)"
              R"("input_tokens":0,"output_tokens":1}}})");
    EXPECT_EQ(History::fromJSON(h.toJSON()), h);
    EXPECT_EQ(History::fromJSON(J(R"({"days":{},"undated":{}})")), History{});
    // Missing counts read as 0.
    auto sparse =
        History::fromJSON(J(R"({"days":{"2025-03-01":{"m":{"output_tokens":3}}},"undated":{}})"));
    ASSERT_TRUE(sparse);
    EXPECT_EQ(sparse->days.at("2025-03-01").at("m"), U(0, 3, 0, 0));
}

TEST(HistoryTest, DecodingRefusesWrongShapes) {
    const char* refused[] = {
        R"({"days":{}})",
        R"({"undated":{}})",
        R"({"days":null,"undated":{}})",
        R"({"days":[],"undated":{}})",
        R"({"days":{"d":[]},"undated":{}})",
        R"({"days":{"d":{"m":{"input_tokens":1.5}}},"undated":{}})",
        R"({"days":{},"undated":{"m":{"input_tokens":"1"}}})",
        R"({"days":{},"undated":{"m":7}})",
        R"([])",
        // What counting can never make: negative counts, day keys that are not days.
        R"({"days":{"2026-12-15":{"m":{"input_tokens":-1}}},"undated":{}})",
        R"({"days":{},"undated":{"m":{"cache_creation_input_tokens":-5}}})",
        R"({"days":{"yesterday":{}},"undated":{}})",
        R"({"days":{"2026-02-29":{}},"undated":{}})",
        R"({"days":{"2026-1-15":{}},"undated":{}})",
        R"({"days":{"2026-12-15\u001b[8m":{}},"undated":{}})",
    };
    for (const char* text : refused) EXPECT_FALSE(History::fromJSON(J(text))) << text;
    EXPECT_FALSE(History::daysFromJSON(J("[]")));
    EXPECT_EQ(History::daysFromJSON(J("{}")), History::Days{});
    EXPECT_FALSE(History::daysFromJSON(J(R"({"0000-00-00":{}})")));
    EXPECT_TRUE(History::daysFromJSON(J(R"({"2024-02-29":{"m":{"input_tokens":0}}})")));
}

TEST(HistoryTest, NormalizedModelNames) {
    struct Case {
        std::string raw;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"claude-sonnet-4-20250514", "claude-sonnet-4"},
        {"claude-sonnet-4", "claude-sonnet-4"},
        {"claude-3.5-haiku", "claude-3.5-haiku"},
        {"claude-x-2025051", "claude-x-2025051"},             // seven digits are not a date
        {"claude-20250514", std::nullopt},                    // nothing left after "claude-"
        {"claude-x-20250514-20250514", "claude-x-20250514"},  // only one date comes off
        {"claude-" + std::string(57, 'a'), "claude-" + std::string(57, 'a')},
        {"claude-" + std::string(58, 'a'), std::nullopt},
        {"claude-" + std::string(57, 'a') + "-20250101", "claude-" + std::string(57, 'a')},
        {"Claude-x", std::nullopt},
        {"claude-X", std::nullopt},
        {"gpt-5", std::nullopt},
        {"claude-sonnet 4", std::nullopt},
        {"claude-", std::nullopt},
        {"claude-x\n", std::nullopt},
        {"claude-x-2025\xD9\xA1\xD9\xA1\xD9\xA1\xD9\xA1", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(History::normalized(c.raw), c.name) << c.raw;
}

// A statistics file with one model whose lifetime counts are 100/300/600/0 and one day of
// 1000 tokens under its dated raw name.
const char* kOpusFile = R"({
  "dailyModelTokens": [
    {"date": "2025-03-01", "tokensByModel": {"claude-opus-4-20250514": 1000}}
  ],
  "modelUsage": {
    "claude-opus-4-20250514": {"inputTokens": 100, "outputTokens": 300,
                               "cacheReadInputTokens": 600, "cacheCreationInputTokens": 0}
  },
  "version": 2
})";

TEST(HistoryTest, StatsCacheDaysBeforeTheInstallationDayAreApportioned) {
    auto before = History::fromStatsCache(kOpusFile, "2025-03-02");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->days,
              (History::Days{{"2025-03-01", {{"claude-opus-4", U(100, 300, 600, 0)}}}}));
    EXPECT_TRUE(before->undated.empty());  // 1000 lifetime, 1000 on days: nothing left

    // The installation day itself is not before it; the day still reduces the rest.
    auto on = History::fromStatsCache(kOpusFile, "2025-03-01");
    ASSERT_TRUE(on);
    EXPECT_TRUE(on->days.empty());
    EXPECT_TRUE(on->undated.empty());
}

TEST(HistoryTest, StatsCacheApportioningAndTheUndatedRest) {
    struct Case {
        const char* name;
        const char* file;
        History expected;
    };
    const Case cases[] = {
        {"rounding halves away from zero; shares need not add up",
         R"({"dailyModelTokens":[{"date":"2025-01-01","tokensByModel":{"claude-a":5}}],
             "modelUsage":{"claude-a":{"inputTokens":1,"outputTokens":1,"cacheReadInputTokens":2,
                                        "cacheCreationInputTokens":0}}})",
         // 5*1/4 = 1.25 -> 1, 5*2/4 = 2.5 -> 3; rest 4-5 < 0: no undated entry
         {{{"2025-01-01", {{"claude-a", U(1, 1, 3, 0)}}}}, {}}},
        {"two raw names of one model pool weights and add their days",
         R"({"dailyModelTokens":[{"date":"2025-01-01",
               "tokensByModel":{"claude-x-20250101":10,"claude-x":20}}],
             "modelUsage":{"claude-x-20250101":{"inputTokens":50,"outputTokens":0,
                             "cacheReadInputTokens":0,"cacheCreationInputTokens":0},
                           "claude-x":{"inputTokens":50,"outputTokens":100,
                             "cacheReadInputTokens":0,"cacheCreationInputTokens":0}}})",
         // weights 100/100/0/0: 10 -> 5/5, 20 -> 10/10; rest 200-30 = 170 -> 85/85
         {{{"2025-01-01", {{"claude-x", U(15, 15, 0, 0)}}}}, {{"claude-x", U(85, 85, 0, 0)}}}},
        {"models missing from modelUsage and bad names are ignored",
         R"({"dailyModelTokens":[{"date":"2025-01-01",
               "tokensByModel":{"claude-ghost":10,"gpt-5":10,"claude-a":4}}],
             "modelUsage":{"claude-a":{"inputTokens":10,"outputTokens":0,
                             "cacheReadInputTokens":0,"cacheCreationInputTokens":0},
                           "GPT":{"inputTokens":10,"outputTokens":0,
                             "cacheReadInputTokens":0,"cacheCreationInputTokens":0}}})",
         {{{"2025-01-01", {{"claude-a", U(4, 0, 0, 0)}}}}, {{"claude-a", U(6, 0, 0, 0)}}}},
        {"a date that is not ten characters is skipped whole",
         R"({"dailyModelTokens":[{"date":"2025-3-1","tokensByModel":{"claude-a":4}}],
             "modelUsage":{"claude-a":{"inputTokens":10,"outputTokens":0,
                             "cacheReadInputTokens":0,"cacheCreationInputTokens":0}}})",
         {{}, {{"claude-a", U(10, 0, 0, 0)}}}},
        {"no dailyModelTokens: everything is undated",
         R"({"modelUsage":{"claude-a":{"inputTokens":1,"outputTokens":2,
                             "cacheReadInputTokens":3,"cacheCreationInputTokens":4}}})",
         {{}, {{"claude-a", U(1, 2, 3, 4)}}}},
        {"all weights zero give zero shares, and no rest",
         R"({"dailyModelTokens":[{"date":"2025-01-01","tokensByModel":{"claude-a":7}}],
             "modelUsage":{"claude-a":{"inputTokens":0,"outputTokens":0,
                             "cacheReadInputTokens":0,"cacheCreationInputTokens":0}}})",
         {{{"2025-01-01", {{"claude-a", U(0, 0, 0, 0)}}}}, {}}},
        {"negative counts weigh nothing and count nothing",
         R"({"dailyModelTokens":[{"date":"2025-01-01","tokensByModel":{"claude-a":7}},
                                  {"date":"2025-01-02","tokensByModel":{"claude-a":-3}}],
             "modelUsage":{"claude-a":{"inputTokens":2,"outputTokens":-1,
                             "cacheReadInputTokens":0,"cacheCreationInputTokens":0}}})",
         {{{"2025-01-01", {{"claude-a", U(7, 0, 0, 0)}}}}, {}}},
        {"a date that is not a calendar day is left out",
         R"({"dailyModelTokens":[{"date":"2025-02-3x","tokensByModel":{"claude-a":1}},
                                  {"date":"2025-13-01","tokensByModel":{"claude-a":1}}],
             "modelUsage":{"claude-a":{"inputTokens":5,"outputTokens":0,
                             "cacheReadInputTokens":0,"cacheCreationInputTokens":0}}})",
         {{}, {{"claude-a", U(5, 0, 0, 0)}}}},
        {"huge counts saturate instead of overflowing",
         R"({"dailyModelTokens":[{"date":"2025-01-01","tokensByModel":{"claude-a":9223372036854775807}},
                                  {"date":"2025-01-02","tokensByModel":{"claude-a":9223372036854775807}}],
             "modelUsage":{"claude-a":{"inputTokens":9223372036854775807,"outputTokens":0,
                             "cacheReadInputTokens":0,"cacheCreationInputTokens":0}}})",
         {{{"2025-01-01", {{"claude-a", U(9223372036854775807, 0, 0, 0)}}},
           {"2025-01-02", {{"claude-a", U(9223372036854775807, 0, 0, 0)}}}},
          {}}},
    };
    for (const Case& c : cases) {
        auto h = History::fromStatsCache(c.file, "2025-03-01");
        ASSERT_TRUE(h) << c.name;
        EXPECT_EQ(*h, c.expected) << c.name << "\n" << h->toJSON().dump();
    }
}

TEST(HistoryTest, StatsCacheOfTheWrongShapeIsNotImported) {
    const char* lifetime = R"("inputTokens":1,"outputTokens":1,"cacheReadInputTokens":1)";
    const std::string refused[] = {
        "",
        "not json",
        "[]",
        "{}",
        R"({"modelUsage":[]})",
        R"({"modelUsage":null})",
        std::string(R"({"modelUsage":{"claude-a":{)") + lifetime + "}}}",  // a count missing
        std::string(R"({"modelUsage":{"claude-a":{)") + lifetime +
            R"(,"cacheCreationInputTokens":1.5}}})",
        R"({"modelUsage":{},"dailyModelTokens":{}})",
        R"({"modelUsage":{},"dailyModelTokens":[{"tokensByModel":{}}]})",
        R"({"modelUsage":{},"dailyModelTokens":[{"date":20250101,"tokensByModel":{}}]})",
        R"({"modelUsage":{},"dailyModelTokens":[{"date":"2025-01-01"}]})",
        R"({"modelUsage":{},"dailyModelTokens":[{"date":"2025-01-01","tokensByModel":{"claude-a":"1"}}]})",
        "{\"modelUsage\":{\"claude-\xFF\":{}}}",
        R"({"modelUsage":{}} trailing)",
    };
    for (const std::string& text : refused) {
        EXPECT_FALSE(History::fromStatsCache(text, "2025-01-01")) << text;
    }
    // Listed members of the right shape and unknown members are fine; null is absent.
    EXPECT_EQ(History::fromStatsCache(R"({"modelUsage":{},"dailyModelTokens":null,"x":[1]})",
                                      "2025-01-01"),
              History{});
}

TEST(HistoryTest, MergingAddsOnlyMissingDayModelEntries) {
    History claude;
    claude.days["2025-01-01"]["claude-a"] = U(1, 0, 0, 0);
    claude.undated["claude-a"] = U(7, 0, 0, 0);
    History::Days codex{
        {"2025-01-01", {{"claude-a", U(100, 0, 0, 0)}, {"gpt-5", U(2, 0, 0, 0)}}},
        {"2025-01-02", {{"gpt-5", U(3, 0, 0, 0)}}},
        {"2025-01-03", {}},
    };
    History merged = claude.merging(codex);
    EXPECT_EQ(merged.undated, claude.undated);
    EXPECT_EQ(merged.days,
              (History::Days{
                  {"2025-01-01", {{"claude-a", U(1, 0, 0, 0)}, {"gpt-5", U(2, 0, 0, 0)}}},
                  {"2025-01-02", {{"gpt-5", U(3, 0, 0, 0)}}},
              }));
}

}  // namespace
}  // namespace quillmeter
