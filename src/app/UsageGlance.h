#pragma once

#include <ctime>
#include <locale>
#include <string>
#include <string_view>
#include <vector>

#include "history/History.h"
#include "ledger/DailyTokens.h"
#include "ledger/PriceTable.h"

namespace quillmeter {

// Usage at a glance, as the status window shows it: today's totals per model with their cost
// estimate and their sum, and the tokens per day and model of the last 30 days for the chart.
// Made from the verified totals the signer keeps in memory, with the report's arithmetic and
// prices, so its figures are those of `quillmeter report` for the same days.
//
// Pure logic: no I/O (the caller reads the prices and the clock).
struct UsageGlance {
    // Today's totals per model, one line each (UsageReport::dayLines), and their sum with
    // its cost estimate; both empty when nothing was counted today.
    std::vector<std::string> today;
    std::string todayTotal;
    // Tokens per day and model over the chart's days.
    DailyTokens days;

    // Days in the chart, and models it names before folding the rest into one series.
    static constexpr int kDays = 30;
    static constexpr std::size_t kModelsShown = 8;
    // Lines under "Today" at most: past them, the models with the fewest tokens share one.
    static constexpr std::size_t kTodayShown = 4;

    // `days` are the verified totals per UTC day and model (at least the chart's days);
    // `today` is the UTC day now, `last` the chart's last day (`lastDay`).
    static UsageGlance make(const History::Days& days, std::string_view today,
                            std::string_view last, const PriceTable& prices,
                            const std::locale& locale);

    // The chart's last day for the time `now`: today in the local calendar, or the UTC day
    // when that is later (west of Greenwich in the evening), since usage is counted per UTC
    // day and today's counts must not fall outside the chart.
    static std::string lastDay(std::time_t now);

    friend bool operator==(const UsageGlance&, const UsageGlance&) = default;
};

}  // namespace quillmeter
