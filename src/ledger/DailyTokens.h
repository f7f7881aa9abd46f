#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/UsageReport.h"

namespace quillmeter {

// Tokens per day and model over the days that end on a given day, as a stacked bar chart
// draws them. Every day of the span has its bar, in order: a day without usage is a bar of
// zero, never a gap that closes up. The models are ranked by their tokens over the span, the
// most first; past `shown` of them the rest add up to one series, "other models", so a legend
// stays short however many models there are. The figures are the report's: its rows by day
// and its token total (UsageReport::tokens), summed saturating.
//
// Pure logic: no I/O.
struct DailyTokens {
    // "yyyy-MM-dd", oldest first, one per day of the span.
    std::vector<std::string> days;
    // Model names, most tokens first, then "other models" when models were folded into it.
    std::vector<std::string> series;
    // tokens[day][series], both in the order above.
    std::vector<std::vector<std::int64_t>> tokens;

    static constexpr std::string_view kOther = "other models";

    // The chart of `rows` (a report by day) over the `span` days ending on `last`
    // ("yyyy-MM-dd"); rows of other days, and "undated" ones, are left out. A `last` that is
    // no day gives no days.
    static DailyTokens make(const std::vector<UsageReport::Row>& rows, std::string_view last,
                            int span, std::size_t shown);

    // The `span` days ending on `last`, oldest first; none when `last` is no day.
    static std::vector<std::string> daysEnding(std::string_view last, int span);

    // A day's tokens over all series, and the greatest of those over the span (0 when empty).
    std::int64_t total(std::size_t day) const;
    std::int64_t highest() const;

    friend bool operator==(const DailyTokens&, const DailyTokens&) = default;
};

}  // namespace quillmeter
