#include "ledger/DailyTokens.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "history/History.h"

namespace quillmeter {

std::vector<std::string> DailyTokens::daysEnding(std::string_view last, int span) {
    namespace c = std::chrono;
    std::vector<std::string> out;
    if (!History::isDay(last) || span <= 0) return out;
    auto digits = [&](std::size_t from, std::size_t count) {
        int n = 0;
        for (std::size_t i = from; i < from + count; ++i) n = n * 10 + (last[i] - '0');
        return n;
    };
    const c::sys_days end{c::year{digits(0, 4)} / c::month{static_cast<unsigned>(digits(5, 2))} /
                          c::day{static_cast<unsigned>(digits(8, 2))}};
    for (int i = span - 1; i >= 0; --i) {
        const c::year_month_day date{end - c::days{i}};
        char text[16];
        std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
        out.emplace_back(text);
    }
    return out;
}

DailyTokens DailyTokens::make(const std::vector<UsageReport::Row>& rows, std::string_view last,
                              int span, std::size_t shown) {
    DailyTokens chart;
    chart.days = daysEnding(last, span);
    if (chart.days.empty()) return chart;
    const std::string& first = chart.days.front();
    auto inSpan = [&](const UsageReport::Row& r) {
        return r.period >= first && r.period <= last && History::isDay(r.period);
    };

    std::map<std::string, std::int64_t> perModel;
    for (const auto& r : rows) {
        if (!inSpan(r)) continue;
        auto& sum = perModel[r.model];
        sum = Usage::saturatingAdd(sum, UsageReport::tokens(r.usage));
    }
    std::vector<std::pair<std::string, std::int64_t>> ranked(perModel.begin(), perModel.end());
    // Equal totals keep the models' name order, so the colours do not swap between refreshes.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    const bool folded = ranked.size() > shown;
    std::map<std::string, std::size_t> slot;
    for (std::size_t i = 0; i < ranked.size(); ++i) {
        slot[ranked[i].first] = std::min(i, shown);
        if (i < shown) chart.series.push_back(ranked[i].first);
    }
    if (folded) chart.series.emplace_back(kOther);

    chart.tokens.assign(chart.days.size(), std::vector<std::int64_t>(chart.series.size(), 0));
    for (const auto& r : rows) {
        if (!inSpan(r)) continue;
        const auto day = std::lower_bound(chart.days.begin(), chart.days.end(), r.period);
        auto& cell =
            chart.tokens[static_cast<std::size_t>(day - chart.days.begin())][slot[r.model]];
        cell = Usage::saturatingAdd(cell, UsageReport::tokens(r.usage));
    }
    return chart;
}

std::int64_t DailyTokens::total(std::size_t day) const {
    std::int64_t sum = 0;
    for (std::int64_t n : tokens.at(day)) sum = Usage::saturatingAdd(sum, n);
    return sum;
}

std::int64_t DailyTokens::highest() const {
    std::int64_t most = 0;
    for (std::size_t d = 0; d < tokens.size(); ++d) most = std::max(most, total(d));
    return most;
}

}  // namespace quillmeter
