#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/Store.h"

namespace quillmeter {

// The server's HTML and SVG, rendered from stored values with no JavaScript. Every text that
// came from outside (logins, model names, key identifiers, attestation kinds) is escaped.
// Pure: no I/O, the day is given.
class Pages {
  public:
    struct User {
        std::string login;                  // as last published
        std::string publicURL;              // ending in "/"
        std::string today;                  // "yyyy-MM-dd" (UTC)
        std::vector<Store::DayTotal> days;  // all of them, by day then model
        std::vector<Store::Device> devices;
    };

    // GET /{login}: totals for today, 7 days, 30 days and all time; the chart of the last
    // 90 days; the table per day and model; the devices; how to check it.
    static std::string user(const User& page);
    // GET /: what the server is and who used the most tokens over 30 days.
    static std::string index(const std::string& publicURL,
                             const std::vector<Store::Leader>& leaders);
    static std::string notFound(const std::string& publicURL);
    // GET /{login}/badge.svg: "AI tokens" and the month's total.
    static std::string badge(std::int64_t tokensThisMonth);

    // The SVG chart of daily tokens (all four kinds) per model over the `span` days ending
    // with `today`, stacked per day, with a legend.
    static std::string chart(const std::vector<Store::DayTotal>& days, const std::string& today,
                             int span = 90);

    // "12.3M", "4.5k", "987", "1.2B".
    static std::string shortCount(std::int64_t n);
    // The UTC day `offset` days from the moment `seconds` (since the epoch), "yyyy-MM-dd".
    static std::string day(std::int64_t seconds, int offset = 0);
    // The total of all four kinds, saturating.
    static std::int64_t tokens(const Usage& u);
};

}  // namespace quillmeter
