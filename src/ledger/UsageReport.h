#pragma once

#include <locale>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/PriceTable.h"
#include "ledger/Summary.h"
#include "usage/Usage.h"

namespace quillmeter {

// The usage of a summary laid out per day (or month, or model alone) and model, with an
// estimated cost from a price table. The summary's ledger days and its imported history days
// are added together (saturating, as the summary sums); the history's undated usage appears
// as the period "undated", or in the model totals, and only when no date range is asked for.
// A model without a price has no cost and stays out of the cost total; nothing is guessed.
//
// Pure logic: no I/O. The locale decides digit grouping (and the decimal mark).
class UsageReport {
  public:
    enum class By { day, month, model };

    struct Options {
        std::optional<std::string> since;  // "yyyy-MM-dd", inclusive
        std::optional<std::string> until;  // "yyyy-MM-dd", inclusive
        By by = By::day;
    };

    struct Row {
        std::string period;  // the day, the month ("yyyy-MM"), "undated", or empty by model
        std::string model;
        Usage usage;
        std::optional<double> cost;  // US dollars, estimated
    };

    static UsageReport make(const Summary& summary, const Options& options,
                            const PriceTable& prices);

    Options options;
    std::vector<Row> rows;  // by period, then model
    Usage total;
    double cost = 0;                    // of the rows that have a price
    std::vector<std::string> unpriced;  // models without a price, each once

    // The table for a terminal: one line per row, a total line and a note on unpriced models;
    // columns aligned (display width, so "–" counts as one), numbers grouped by `locale`.
    std::string table(const std::locale& locale) const;
    // The same as one JSON object: {"by", "since", "until", "rows": [...], "total": {...},
    // "cost_usd_estimate", "unpriced"}; numbers as numbers, costs null when unknown.
    nlohmann::json toJSON() const;
    // The rows as CSV for a spreadsheet (RFC 4180): a header line, then one line per row with
    // the period column unless by model, the model, the four kinds and their total as plain
    // integers and the cost with "." as decimal mark (empty when unknown); no total line, so a
    // column sums to the total. Lines end in CRLF. A model name that a spreadsheet would take
    // for a formula (starting with =, +, -, @, a tab or a carriage return) is prefixed with "'".
    std::string csv() const;

    // One line per model of `day` ("yyyy-MM-dd"), for a status display:
    // "<model>: <input> in, <output> out, <cache read> cache read, <cache write> cache write,
    // ≈ $<cost> (estimate)", or "–" in place of the cost when there is no price. Past `shown`
    // models, the `shown` - 1 with the most tokens keep their lines (most first) and the rest
    // add up to one line, "<n> other models: …", so a display stays a few lines high.
    static std::vector<std::string> dayLines(const Summary& summary, std::string_view day,
                                             const PriceTable& prices, const std::locale& locale,
                                             std::size_t shown);

    // The sum of the rows for a status display: "Total: <tokens> tokens, ≈ $<cost> (estimate)",
    // with "; some models have no price" added when part of it is unpriced, and "–" in place
    // of the cost when none of it has a price.
    std::string totalLine(const std::locale& locale) const;

    // Whether `text` is a calendar date "yyyy-MM-dd".
    static bool isDate(std::string_view text);

    // The total of the four kinds, saturating.
    static std::int64_t tokens(const Usage& usage);
};

}  // namespace quillmeter
