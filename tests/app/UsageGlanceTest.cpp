#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "app/UsageGlance.h"
#include "ledger/UsageReport.h"

namespace quillmeter {
namespace {

PriceTable prices() {
    return *PriceTable::parse(R"({"v":1,"prices":[
        {"pattern":"claude-sonnet-4-5","input":3,"output":15,"cache_read":0.3,"cache_write":3.75}]})");
}

// The window's figures are the report's for the same days: today's lines and total, and the
// chart's days summing to the report's rows.
TEST(UsageGlanceTest, FiguresAreThoseOfTheReportForTheSameDays) {
    History::Days days;
    days["2026-11-17"]["claude-sonnet-4-5"] = {1000, 0, 0, 0};  // a day before the chart's
    days["2026-11-18"]["claude-sonnet-4-5"] = {1, 2, 3, 4};
    days["2026-12-16"]["claude-sonnet-4-5"] = {1000000, 0, 0, 0};
    days["2026-12-16"]["gpt-5-codex"] = {10, 0, 0, 0};
    days["2026-12-17"]["gpt-5-codex"] = {5, 5, 0, 0};
    const UsageGlance glance =
        UsageGlance::make(days, "2026-12-16", "2026-12-17", prices(), std::locale::classic());

    Summary summary;
    summary.days = days;
    EXPECT_EQ(glance.today,
              UsageReport::dayLines(summary, "2026-12-16", prices(), std::locale::classic(),
                                    UsageGlance::kTodayShown));
    EXPECT_EQ(glance.todayTotal,
              "Total: 1000010 tokens, ≈ $3.00 (estimate); some models have "
              "no price");
    ASSERT_EQ(glance.days.days.size(), 30u);
    EXPECT_EQ(glance.days.days.front(), "2026-11-18");
    EXPECT_EQ(glance.days.days.back(), "2026-12-17");
    EXPECT_EQ(glance.days.series, (std::vector<std::string>{"claude-sonnet-4-5", "gpt-5-codex"}));
    EXPECT_EQ(glance.days.tokens.front(), (std::vector<std::int64_t>{10, 0}));
    EXPECT_EQ(glance.days.tokens[28], (std::vector<std::int64_t>{1000000, 10}));
    EXPECT_EQ(glance.days.tokens.back(), (std::vector<std::int64_t>{0, 10}));

    // Nothing today: no lines and no total, and the chart still has every day.
    const UsageGlance quiet =
        UsageGlance::make(days, "2026-12-18", "2026-12-18", prices(), std::locale::classic());
    EXPECT_TRUE(quiet.today.empty());
    EXPECT_TRUE(quiet.todayTotal.empty());
    EXPECT_EQ(quiet.days.days.size(), 30u);
    const UsageGlance empty =
        UsageGlance::make({}, "2026-12-18", "2026-12-18", prices(), std::locale::classic());
    EXPECT_TRUE(empty.days.series.empty());
    EXPECT_EQ(empty.days.days.size(), 30u);
}

// The chart ends today in the local calendar, or on the UTC day when that is later.
TEST(UsageGlanceTest, TheLastDayIsTodayLocallyOrTheLaterUTCDay) {
    struct Case {
        const char* zone;
        std::time_t now;
        const char* last;
    };
    // 2026-12-17 00:30 UTC and 2026-12-17 23:30 UTC.
    const std::time_t early = 1797467400;
    const std::time_t late = 1797550200;
    const Case cases[] = {
        {"UTC0", early, "2026-12-17"},
        {"JST-9", late, "2026-12-18"},  // Tokyo is already on the 18th
        {"EST5", early, "2026-12-17"},  // New York is still on the 16th: the UTC day is later
        {"EST5", late, "2026-12-17"},
        {"NZST-12", early, "2026-12-17"},
        {"NZST-12", late, "2026-12-18"},
    };
    const char* before = ::getenv("TZ");
    const std::string saved = before != nullptr ? before : "";
    for (const Case& c : cases) {
        ::setenv("TZ", c.zone, 1);
        ::tzset();
        EXPECT_EQ(UsageGlance::lastDay(c.now), c.last) << c.zone << " " << c.now;
    }
    if (before != nullptr) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

}  // namespace
}  // namespace quillmeter
