#include "app/UsageGlance.h"

#include "ledger/Summary.h"
#include "ledger/UsageReport.h"

namespace quillmeter {
namespace {

std::string dayOf(const std::tm& t) {
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &t);
    return text;
}

}  // namespace

UsageGlance UsageGlance::make(const History::Days& days, std::string_view today,
                              std::string_view last, const PriceTable& prices,
                              const std::locale& locale) {
    UsageGlance glance;
    const auto span = DailyTokens::daysEnding(last, kDays);
    if (span.empty()) return glance;
    Summary summary;
    summary.days = days;
    UsageReport::Options options;
    options.since = span.front();
    options.until = std::string(last);
    const UsageReport report = UsageReport::make(summary, options, prices);
    glance.days = DailyTokens::make(report.rows, last, kDays, kModelsShown);

    glance.today = UsageReport::dayLines(summary, today, prices, locale, kTodayShown);
    if (!glance.today.empty()) {
        UsageReport::Options day;
        day.since = std::string(today);
        day.until = std::string(today);
        glance.todayTotal = UsageReport::make(summary, day, prices).totalLine(locale);
    }
    return glance;
}

std::string UsageGlance::lastDay(std::time_t now) {
    std::tm local{};
    std::tm utc{};
    ::localtime_r(&now, &local);
    ::gmtime_r(&now, &utc);
    return std::max(dayOf(local), dayOf(utc));
}

}  // namespace quillmeter
