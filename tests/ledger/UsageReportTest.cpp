#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "ledger/PriceTable.h"
#include "ledger/UsageReport.h"
#include "platform/JSON.h"

namespace quillmeter {
namespace {

// A locale that groups digits by three with ",", whatever the machine has installed.
struct Thousands : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    std::string do_grouping() const override { return "\3"; }
};
const std::locale kGrouped(std::locale::classic(), new Thousands);

PriceTable table() {
    return *PriceTable::parse(R"({"v":1,"prices":[
        {"pattern":"claude-sonnet-4-5","input":3,"output":15,"cache_read":0.3,"cache_write":3.75,
         "source":"https://example.com/prices","read":"2026-01-01"},
        {"pattern":"gpt-5*","input":1.25,"output":10,"cache_read":0.125,"cache_write":0}]})");
}

Summary summary() {
    Summary s;
    s.days["2026-12-15"]["claude-sonnet-4-5-20250929"] = {1000000, 100000, 2000000, 10000};
    s.days["2026-12-15"]["gpt-5-codex"] = {800, 120, 4000, 0};
    s.days["2026-12-16"]["claude-sonnet-4-5-20250929"] = {10, 20, 300, 40};
    s.days["2026-12-16"]["mystery"] = {7, 8, 9, 10};
    History h;
    h.days["2026-11-30"]["claude-sonnet-4-5"] = {5, 5, 5, 5};
    h.days["2026-12-15"]["gpt-5-codex"] = {1, 1, 1, 1};  // added to the ledger's day
    h.undated["claude-opus-4-1"] = {100, 100, 100, 100};
    s.history = h;
    return s;
}

TEST(PriceTableTest, PatternsMatchNamesAndDatedSnapshotsFirstEntryWins) {
    struct Case {
        const char* pattern;
        const char* model;
        bool matches;
    };
    const Case cases[] = {
        {"claude-sonnet-4-5", "claude-sonnet-4-5", true},
        {"claude-sonnet-4-5", "claude-sonnet-4-5-20250929", true},
        {"claude-sonnet-4", "claude-sonnet-4-5-20250929", false},  // no guessing by prefix
        {"claude-sonnet-4", "claude-sonnet-4-20250514", true},
        {"claude-sonnet-4-5", "claude-sonnet-4-5-2025092", false},  // seven digits: no date
        {"gpt-5*", "gpt-5.1-codex", true},
        {"gpt-?", "gpt-5", true},
        {"gpt-?", "gpt-55", false},
        {"*", "", true},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PriceTable::matches(c.pattern, c.model), c.matches)
            << c.pattern << " vs " << c.model;
    }

    PriceTable shipped = table();
    ASSERT_NE(shipped.find("claude-sonnet-4-5-20250929"), nullptr);
    EXPECT_EQ(shipped.find("claude-sonnet-4-5-20250929")->source, "https://example.com/prices");
    EXPECT_EQ(shipped.find("mystery"), nullptr);
    EXPECT_FALSE(shipped.cost("mystery", {1, 1, 1, 1}));
    EXPECT_DOUBLE_EQ(*shipped.cost("claude-sonnet-4-5", {1000000, 1000000, 1000000, 1000000}),
                     3 + 15 + 0.3 + 3.75);

    // A user's entries come first; the shipped ones still price everything else.
    PriceTable user = *PriceTable::parse(
        R"({"prices":[{"pattern":"claude-*","input":1,"output":1,"cache_read":1,"cache_write":1},
                      {"pattern":"mystery","input":2,"output":0,"cache_read":0,"cache_write":0}]})");
    PriceTable both = shipped.overriddenBy(user);
    EXPECT_DOUBLE_EQ(*both.cost("claude-sonnet-4-5", {1000000, 0, 0, 0}), 1);
    EXPECT_DOUBLE_EQ(*both.cost("mystery", {1000000, 0, 0, 0}), 2);
    EXPECT_DOUBLE_EQ(*both.cost("gpt-5", {0, 1000000, 0, 0}), 10);
}

TEST(PriceTableTest, RefusesMalformedFiles) {
    for (
        const char* text : {
            "",
            "[]",
            R"({"prices":{}})",
            R"({"prices":[{"input":1}]})",
            R"({"prices":[{"pattern":"x","input":-1,"output":1,"cache_read":1,"cache_write":1}]})",
            R"({"prices":[{"pattern":"x","input":"1","output":1,"cache_read":1,"cache_write":1}]})",
            R"({"prices":[{"pattern":"x","output":1,"cache_read":1,"cache_write":1}]})",
        }) {
        EXPECT_FALSE(PriceTable::parse(text).ok()) << text;
    }
}

TEST(UsageReportTest, TotalsEqualTheSummaryAndHistoryInEveryGrouping) {
    Usage expected;
    Summary s = summary();
    for (const auto& [day, models] : s.days) {
        for (const auto& [model, usage] : models) expected.add(usage);
    }
    for (const auto& [day, models] : s.history->days) {
        for (const auto& [model, usage] : models) expected.add(usage);
    }
    for (const auto& [model, usage] : s.history->undated) expected.add(usage);

    for (auto by : {UsageReport::By::day, UsageReport::By::month, UsageReport::By::model}) {
        UsageReport r = UsageReport::make(s, {.since = {}, .until = {}, .by = by}, table());
        EXPECT_EQ(r.total, expected);
        Usage rows;
        for (const auto& row : r.rows) rows.add(row.usage);
        EXPECT_EQ(rows, expected);
        EXPECT_EQ(r.unpriced, (std::vector<std::string>{"claude-opus-4-1", "mystery"}));
    }
    UsageReport byModel =
        UsageReport::make(s, {.since = {}, .until = {}, .by = UsageReport::By::model}, table());
    ASSERT_EQ(byModel.rows.size(), 5u);  // two names of one Sonnet stay apart, as signed
    UsageReport byDay = UsageReport::make(s, {}, table());
    EXPECT_EQ(byDay.rows.back().period, "undated");
    EXPECT_EQ(byDay.rows[2].usage, (Usage{801, 121, 4001, 1}));  // ledger plus history
    // The cost total leaves the unpriced models out and adds the rest.
    double sum = 0;
    for (const auto& row : byDay.rows) sum += row.cost.value_or(0);
    EXPECT_DOUBLE_EQ(byDay.cost, sum);
}

TEST(UsageReportTest, DateRangeIsInclusiveAndDropsTheUndatedHistory) {
    UsageReport r = UsageReport::make(
        summary(), {.since = "2026-12-01", .until = "2026-12-15", .by = UsageReport::By::month},
        table());
    ASSERT_EQ(r.rows.size(), 2u);
    EXPECT_EQ(r.rows[0].period, "2026-12");
    EXPECT_EQ(r.rows[0].model, "claude-sonnet-4-5-20250929");
    EXPECT_EQ(r.rows[1].model, "gpt-5-codex");
    EXPECT_TRUE(r.unpriced.empty());

    EXPECT_TRUE(UsageReport::isDate("2024-02-29"));
    for (const char* bad : {"2023-02-29", "2026-13-01", "2026-1-01", "2026-01-00", "yesterday"}) {
        EXPECT_FALSE(UsageReport::isDate(bad)) << bad;
    }
}

TEST(UsageReportTest, TableAlignsGroupsDigitsAndSaysEstimate) {
    std::string text = UsageReport::make(summary(), {}, table()).table(kGrouped);
    EXPECT_NE(text.find("Cost (USD, estimate)"), std::string::npos) << text;
    EXPECT_NE(text.find("1,000,000"), std::string::npos) << text;
    EXPECT_NE(text.find("No price for claude-opus-4-1, mystery"), std::string::npos) << text;
    // Every line of the table proper has the same display width.
    std::vector<size_t> widths;
    size_t start = 0;
    for (int i = 0; i < 10; ++i) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        size_t width = 0;
        for (char c : line) width += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        widths.push_back(width);
        start = end + 1;
    }
    for (size_t w : widths) EXPECT_EQ(w, widths[0]) << text;
    // The "C" locale does not group.
    EXPECT_NE(
        UsageReport::make(summary(), {}, table()).table(std::locale::classic()).find("1000000"),
        std::string::npos);
}

TEST(UsageReportTest, DayLinesGiveOneLinePerModel) {
    auto lines = UsageReport::dayLines(summary(), "2026-12-16", table(), kGrouped, 4);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "claude-sonnet-4-5-20250929: 10 in, 20 out, 300 cache read, 40 cache write, ≈ "
              "<$0.01 (estimate)");
    EXPECT_EQ(lines[1], "mystery: 7 in, 8 out, 9 cache read, 10 cache write, –");
    EXPECT_TRUE(UsageReport::dayLines(summary(), "2020-01-01", table(), kGrouped, 4).empty());
}

// Past the lines a display has room for, the models with the fewest tokens share one line,
// whose sums and cost say how much of it has a price.
TEST(UsageReportTest, DayLinesFoldTheSmallestModelsIntoOneLine) {
    Summary s;
    auto& day = s.days["2026-12-16"];
    day["claude-sonnet-4-5"] = {1000000, 0, 0, 0};  // $3.00
    day["gpt-5-codex"] = {2000000, 0, 0, 0};        // $2.50
    day["gpt-5-mini"] = {400000, 0, 0, 0};          // $0.50
    day["mystery-a"] = {300, 0, 0, 0};
    day["mystery-b"] = {200, 0, 0, 0};
    struct Case {
        std::size_t shown;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        // Room for all five: alphabetical, as the report lists them.
        {5,
         {"claude-sonnet-4-5: 1,000,000 in, 0 out, 0 cache read, 0 cache write, ≈ $3.00 "
          "(estimate)",
          "gpt-5-codex: 2,000,000 in, 0 out, 0 cache read, 0 cache write, ≈ $2.50 (estimate)",
          "gpt-5-mini: 400,000 in, 0 out, 0 cache read, 0 cache write, ≈ $0.50 (estimate)",
          "mystery-a: 300 in, 0 out, 0 cache read, 0 cache write, –",
          "mystery-b: 200 in, 0 out, 0 cache read, 0 cache write, –"}},
        // Two unpriced models folded: no cost at all.
        {4,
         {"gpt-5-codex: 2,000,000 in, 0 out, 0 cache read, 0 cache write, ≈ $2.50 (estimate)",
          "claude-sonnet-4-5: 1,000,000 in, 0 out, 0 cache read, 0 cache write, ≈ $3.00 "
          "(estimate)",
          "gpt-5-mini: 400,000 in, 0 out, 0 cache read, 0 cache write, ≈ $0.50 (estimate)",
          "2 other models: 500 in, 0 out, 0 cache read, 0 cache write, –"}},
        // A priced model among them: its cost, and a word that the rest has none.
        {2,
         {"gpt-5-codex: 2,000,000 in, 0 out, 0 cache read, 0 cache write, ≈ $2.50 (estimate)",
          "4 other models (some without a price): 1,400,500 in, 0 out, 0 cache read, 0 cache "
          "write, ≈ $3.50 (estimate)"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UsageReport::dayLines(s, "2026-12-16", table(), kGrouped, c.shown), c.lines)
            << c.shown;
    }
}

// The sum of a day's lines says how much of its cost is known.
TEST(UsageReportTest, TheTotalLineSaysWhenPartOrAllOfTheCostIsUnknown) {
    struct Case {
        const char* day;
        const char* line;
    };
    const Case cases[] = {
        // Both priced: 3,110,000 Claude tokens ($5.1375) and 4,924 GPT tokens ($0.0027).
        {"2026-12-15", "Total: 3,114,924 tokens, ≈ $5.14 (estimate)"},
        {"2026-12-16", "Total: 404 tokens, ≈ <$0.01 (estimate); some models have no price"},
        {"2020-01-01", "Total: 0 tokens, –"},
    };
    for (const Case& c : cases) {
        UsageReport::Options day;
        day.since = c.day;
        day.until = c.day;
        EXPECT_EQ(UsageReport::make(summary(), day, table()).totalLine(kGrouped), c.line) << c.day;
    }
    Summary unpriced;
    unpriced.days["2026-12-16"]["mystery"] = {1, 2, 3, 4};
    EXPECT_EQ(UsageReport::make(unpriced, {}, table()).totalLine(kGrouped), "Total: 10 tokens, –");
}

TEST(UsageReportTest, CSVColumnsAddUpToTheTotalAndLeaveUnknownCostsEmpty) {
    UsageReport report = UsageReport::make(summary(), {}, table());
    const std::string csv = report.csv();
    std::vector<std::string> lines;
    for (size_t start = 0; start < csv.size();) {
        size_t end = csv.find("\r\n", start);
        ASSERT_NE(end, std::string::npos) << "every line ends in CRLF: " << csv;
        lines.push_back(csv.substr(start, end - start));
        start = end + 2;
    }
    ASSERT_EQ(lines.size(), report.rows.size() + 1);
    EXPECT_EQ(lines[0],
              "day,model,input_tokens,output_tokens,cache_read_input_tokens,"
              "cache_creation_input_tokens,total_tokens,cost_usd_estimate");
    // No digit grouping and no total line: each column sums to the report's total.
    std::int64_t input = 0;
    std::int64_t all = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> f;
        std::stringstream row(lines[i]);
        for (std::string field; std::getline(row, field, ',');) f.push_back(field);
        if (lines[i].back() == ',') f.emplace_back();
        ASSERT_EQ(f.size(), 8u) << lines[i];
        input += std::stoll(f[2]);
        all += std::stoll(f[6]);
        const UsageReport::Row& r = report.rows[i - 1];
        EXPECT_EQ(f[7].empty(), !r.cost) << lines[i];
        if (r.cost) {
            EXPECT_DOUBLE_EQ(std::stod(f[7]), *r.cost) << lines[i];
        }
    }
    EXPECT_EQ(input, report.total.inputTokens);
    EXPECT_EQ(all, UsageReport::tokens(report.total));
    EXPECT_EQ(lines.back().substr(0, 8), "undated,");

    UsageReport byModel = UsageReport::make(
        summary(), {.since = {}, .until = {}, .by = UsageReport::By::model}, table());
    EXPECT_EQ(byModel.csv().substr(0, 6), "model,");
}

TEST(UsageReportTest, CSVQuotesFieldsAndDisarmsFormulas) {
    const std::pair<const char*, const char*> cases[] = {
        {"plain-model", "plain-model"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
        {"+1", "'+1"},
        {"-1", "'-1"},
        {"@sum", "'@sum"},
        {"mid=dle", "mid=dle"},
    };
    for (const auto& [model, field] : cases) {
        Summary s;
        s.days["2026-12-16"][model] = {1, 2, 3, 4};
        std::string csv =
            UsageReport::make(s, {.since = {}, .until = {}, .by = UsageReport::By::model}, table())
                .csv();
        std::string row = csv.substr(csv.find("\r\n") + 2);
        EXPECT_EQ(row, std::string(field) + ",1,2,3,4,10,\r\n") << model;
    }
}

TEST(UsageReportTest, JSONHasNumbersAndNullForUnknownCosts) {
    auto doc = UsageReport::make(summary(),
                                 {.since = {}, .until = {}, .by = UsageReport::By::model}, table())
                   .toJSON();
    auto text = JSON::compact(doc);
    ASSERT_TRUE(text);
    auto back = JSON::parse(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["by"], "model");
    EXPECT_TRUE((*back)["rows"][1]["cost_usd_estimate"].is_number());
    bool sawNull = false;
    for (const auto& row : (*back)["rows"]) sawNull |= row["cost_usd_estimate"].is_null();
    EXPECT_TRUE(sawNull);
}

}  // namespace
}  // namespace quillmeter
