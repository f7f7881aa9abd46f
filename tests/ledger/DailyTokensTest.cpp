#include <gtest/gtest.h>

#include "ledger/DailyTokens.h"

namespace quillmeter {
namespace {

UsageReport::Row row(const char* day, const char* model, std::int64_t input) {
    return {day, model, Usage{input, 0, 0, 0}, std::nullopt};
}

TEST(DailyTokensTest, TheSpanEndsOnItsLastDayAcrossMonthsYearsAndLeapDays) {
    struct Case {
        const char* last;
        int span;
        std::vector<std::string> days;
    };
    const Case cases[] = {
        {"2026-03-01", 3, {"2026-02-27", "2026-02-28", "2026-03-01"}},
        {"2028-03-01", 2, {"2028-02-29", "2028-03-01"}},
        {"2027-01-01", 2, {"2026-12-31", "2027-01-01"}},
        {"2026-12-17", 1, {"2026-12-17"}},
        {"2026-02-30", 3, {}},  // no day
        {"today", 3, {}},
        {"2026-12-17", 0, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DailyTokens::daysEnding(c.last, c.span), c.days) << c.last;
    const auto month = DailyTokens::daysEnding("2026-12-17", 30);
    ASSERT_EQ(month.size(), 30u);
    EXPECT_EQ(month.front(), "2026-11-18");
}

TEST(DailyTokensTest, EveryDayHasABarAndOnlyDaysOfTheSpanCount) {
    const std::vector<UsageReport::Row> rows = {
        row("2026-12-14", "a", 1000),  // before the span
        row("2026-12-15", "a", 5),    row("2026-12-15", "b", 7),
        row("2026-12-17", "b", 3),    row("2026-12-18", "b", 1000),  // after it
        row("undated", "c", 1000),
    };
    const DailyTokens chart = DailyTokens::make(rows, "2026-12-17", 3, 8);
    EXPECT_EQ(chart.days, (std::vector<std::string>{"2026-12-15", "2026-12-16", "2026-12-17"}));
    EXPECT_EQ(chart.series, (std::vector<std::string>{"b", "a"}));  // 10 tokens before 5
    EXPECT_EQ(chart.tokens, (std::vector<std::vector<std::int64_t>>{{7, 5}, {0, 0}, {3, 0}}));
    EXPECT_EQ(chart.total(1), 0);
    EXPECT_EQ(chart.highest(), 12);

    const DailyTokens empty = DailyTokens::make({}, "2026-12-17", 30, 8);
    EXPECT_EQ(empty.days.size(), 30u);
    EXPECT_TRUE(empty.series.empty());
    EXPECT_EQ(empty.highest(), 0);
}

TEST(DailyTokensTest, ModelsPastTheShownOnesAddUpToOneSeries) {
    std::vector<UsageReport::Row> rows;
    // Models m1 … m5 with 1 … 5 tokens a day, and one that would overflow a plain sum.
    for (int m = 1; m <= 5; ++m) {
        const std::string name = "m" + std::to_string(m);
        rows.push_back({"2026-12-16", name, Usage{m, 0, 0, 0}, std::nullopt});
        rows.push_back({"2026-12-17", name, Usage{m, 0, 0, 0}, std::nullopt});
    }
    rows.push_back(row("2026-12-17", "m0", INT64_MAX));
    const DailyTokens chart = DailyTokens::make(rows, "2026-12-17", 2, 2);
    EXPECT_EQ(chart.series, (std::vector<std::string>{"m0", "m5", "other models"}));
    EXPECT_EQ(chart.tokens[0], (std::vector<std::int64_t>{0, 5, 1 + 2 + 3 + 4}));
    EXPECT_EQ(chart.tokens[1], (std::vector<std::int64_t>{INT64_MAX, 5, 10}));
    EXPECT_EQ(chart.total(1), INT64_MAX);  // saturating, as the report sums

    // Exactly as many models as are shown: no "other models".
    EXPECT_EQ(DailyTokens::make(rows, "2026-12-17", 2, 6).series.size(), 6u);
}

}  // namespace
}  // namespace quillmeter
