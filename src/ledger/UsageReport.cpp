#include "ledger/UsageReport.h"

#include <algorithm>
#include <charconv>
#include <iomanip>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "platform/TerminalText.h"

namespace quillmeter {
namespace {

constexpr std::string_view kUndated = "undated";
constexpr std::string_view kNoPrice = "–";

std::string grouped(std::int64_t value, const std::locale& locale) {
    std::ostringstream out;
    out.imbue(locale);
    out << value;
    return out.str();
}

std::string dollars(double value, const std::locale& locale) {
    // A cost that rounds to nothing is still a cost.
    if (value > 0 && value < 0.005) return "<" + dollars(0.01, locale);
    std::ostringstream out;
    out.imbue(locale);
    out << '$' << std::fixed << std::setprecision(2) << value;
    return out.str();
}

// Columns in a terminal: one per code point (no wide characters appear in these tables).
size_t displayWidth(std::string_view text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::string padded(const std::string& text, size_t width, bool right) {
    size_t have = displayWidth(text);
    std::string fill(width > have ? width - have : 0, ' ');
    return right ? fill + text : text + fill;
}

nlohmann::json usageJSON(const Usage& u) {
    return {{"input_tokens", u.inputTokens},
            {"output_tokens", u.outputTokens},
            {"cache_read_input_tokens", u.cacheReadInputTokens},
            {"cache_creation_input_tokens", u.cacheCreationInputTokens},
            {"total_tokens", UsageReport::tokens(u)}};
}

// One CSV field (RFC 4180, section 2): quoted when it holds a comma, a quote or a line break,
// with its quotes doubled. Text a spreadsheet would evaluate as a formula is made plain text
// first.
std::string csvField(std::string_view text) {
    std::string value;
    if (!text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos) {
        value = "'";
    }
    value += text;
    if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// The shortest text that reads back as the same number, whatever the locale.
std::string plainNumber(double value) {
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return error == std::errc() ? std::string(buffer, end) : std::string();
}

const char* byName(UsageReport::By by) {
    switch (by) {
        case UsageReport::By::day:
            return "day";
        case UsageReport::By::month:
            return "month";
        case UsageReport::By::model:
            return "model";
    }
    return "day";
}

}  // namespace

std::int64_t UsageReport::tokens(const Usage& u) {
    std::int64_t sum = Usage::saturatingAdd(u.inputTokens, u.outputTokens);
    sum = Usage::saturatingAdd(sum, u.cacheReadInputTokens);
    return Usage::saturatingAdd(sum, u.cacheCreationInputTokens);
}

bool UsageReport::isDate(std::string_view text) {
    return History::isDay(text);
}

UsageReport UsageReport::make(const Summary& summary, const Options& options,
                              const PriceTable& prices) {
    UsageReport report;
    report.options = options;
    // Period (empty when by model) -> model -> usage.
    std::map<std::string, std::map<std::string, Usage>> table;
    auto add = [&](std::string_view day, const std::map<std::string, Usage>& models) {
        std::string period;
        if (day == kUndated) {
            if (options.since || options.until) return;
            period = options.by == By::model ? "" : std::string(kUndated);
        } else {
            if (options.since && day < *options.since) return;
            if (options.until && day > *options.until) return;
            if (options.by == By::day) period = day;
            if (options.by == By::month) period = day.substr(0, 7);
        }
        for (const auto& [model, usage] : models) table[period][model].add(usage);
    };
    for (const auto& [day, models] : summary.days) add(day, models);
    if (summary.history) {
        for (const auto& [day, models] : summary.history->days) add(day, models);
        add(kUndated, summary.history->undated);
    }

    std::set<std::string> unpriced;
    // "undated" sorts after the dates ("u" > digits), so it comes last, where it belongs.
    for (const auto& [period, models] : table) {
        for (const auto& [model, usage] : models) {
            Row row{period, model, usage, prices.cost(model, usage)};
            report.total.add(usage);
            if (row.cost) {
                report.cost += *row.cost;
            } else {
                unpriced.insert(model);
            }
            report.rows.push_back(std::move(row));
        }
    }
    report.unpriced.assign(unpriced.begin(), unpriced.end());
    return report;
}

std::string UsageReport::table(const std::locale& locale) const {
    const bool byModel = options.by == By::model;
    std::vector<std::string> header;
    if (!byModel) header.push_back(options.by == By::month ? "Month" : "Day");
    for (const char* h : {"Model", "Input", "Output", "Cache read", "Cache write", "Total",
                          "Cost (USD, estimate)"}) {
        header.push_back(h);
    }
    const size_t numbersFrom = byModel ? 1 : 2;

    std::vector<std::vector<std::string>> cells;
    auto line = [&](const std::string& period, const std::string& model, const Usage& u,
                    const std::string& cost) {
        std::vector<std::string> c;
        // Day keys and model names come from the summary: escaped before they reach a terminal.
        if (!byModel) c.push_back(TerminalText::escaped(period));
        c.push_back(TerminalText::escaped(model));
        for (std::int64_t n : {u.inputTokens, u.outputTokens, u.cacheReadInputTokens,
                               u.cacheCreationInputTokens, tokens(u)}) {
            c.push_back(grouped(n, locale));
        }
        c.push_back(cost);
        cells.push_back(std::move(c));
    };
    for (const Row& r : rows) {
        line(r.period, r.model, r.usage, r.cost ? dollars(*r.cost, locale) : std::string(kNoPrice));
    }
    std::string totalCost = dollars(cost, locale);
    if (!unpriced.empty()) totalCost += " + –";
    line(byModel ? "" : "Total", byModel ? "Total" : "", total, totalCost);

    std::vector<size_t> width(header.size(), 0);
    for (size_t i = 0; i < header.size(); ++i) width[i] = displayWidth(header[i]);
    for (const auto& c : cells) {
        for (size_t i = 0; i < c.size(); ++i) width[i] = std::max(width[i], displayWidth(c[i]));
    }
    auto render = [&](const std::vector<std::string>& c) {
        std::string out;
        for (size_t i = 0; i < c.size(); ++i) {
            if (i > 0) out += "  ";
            bool right = i >= numbersFrom;
            // The last column is not padded on the right: no trailing blanks.
            out += (i + 1 == c.size() && !right) ? c[i] : padded(c[i], width[i], right);
        }
        return out + "\n";
    };
    std::string out = render(header);
    size_t ruleWidth = 0;
    for (size_t w : width) ruleWidth += w;
    ruleWidth += 2 * (width.size() - 1);
    std::string rule;
    for (size_t i = 0; i < ruleWidth; ++i) rule += "─";
    out += rule + "\n";
    for (size_t i = 0; i + 1 < cells.size(); ++i) out += render(cells[i]);
    out += rule + "\n";
    out += render(cells.back());
    if (rows.empty()) out += "No usage in this range.\n";
    if (!unpriced.empty()) {
        out += "No price for ";
        for (size_t i = 0; i < unpriced.size(); ++i) {
            out += (i > 0 ? ", " : "") + TerminalText::escaped(unpriced[i]);
        }
        out += ": left out of the cost total.\n";
    }
    out += "Costs are estimates at API list prices; they are not a bill.\n";
    return out;
}

nlohmann::json UsageReport::toJSON() const {
    nlohmann::json list = nlohmann::json::array();
    for (const Row& r : rows) {
        nlohmann::json row = usageJSON(r.usage);
        row["model"] = r.model;
        if (options.by != By::model) row[options.by == By::month ? "month" : "day"] = r.period;
        row["cost_usd_estimate"] = r.cost ? nlohmann::json(*r.cost) : nlohmann::json(nullptr);
        list.push_back(std::move(row));
    }
    nlohmann::json out = {
        {"by", byName(options.by)},  {"rows", std::move(list)}, {"total", usageJSON(total)},
        {"cost_usd_estimate", cost}, {"unpriced", unpriced},
    };
    out["since"] = options.since ? nlohmann::json(*options.since) : nlohmann::json(nullptr);
    out["until"] = options.until ? nlohmann::json(*options.until) : nlohmann::json(nullptr);
    return out;
}

std::string UsageReport::csv() const {
    const bool byModel = options.by == By::model;
    std::string out;
    if (!byModel) out += byName(options.by) + std::string(",");
    out +=
        "model,input_tokens,output_tokens,cache_read_input_tokens,cache_creation_input_tokens,"
        "total_tokens,cost_usd_estimate\r\n";
    for (const Row& r : rows) {
        if (!byModel) out += csvField(r.period) + ",";
        out += csvField(r.model);
        const Usage& u = r.usage;
        for (std::int64_t n : {u.inputTokens, u.outputTokens, u.cacheReadInputTokens,
                               u.cacheCreationInputTokens, tokens(u)}) {
            out += "," + std::to_string(n);
        }
        out += "," + (r.cost ? plainNumber(*r.cost) : std::string()) + "\r\n";
    }
    return out;
}

std::string UsageReport::totalLine(const std::locale& locale) const {
    std::string line = "Total: " + grouped(tokens(total), locale) + " tokens, ";
    const bool anyPriced =
        std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.cost.has_value(); });
    if (!anyPriced) return line + std::string(kNoPrice);
    line += "≈ " + dollars(cost, locale) + " (estimate)";
    if (!unpriced.empty()) line += "; some models have no price";
    return line;
}

std::vector<std::string> UsageReport::dayLines(const Summary& summary, std::string_view day,
                                               const PriceTable& prices, const std::locale& locale,
                                               std::size_t shown) {
    Options options;
    options.since = std::string(day);
    options.until = std::string(day);
    UsageReport report = make(summary, options, prices);
    std::vector<Row>& rows = report.rows;
    if (shown == 0) shown = 1;
    if (rows.size() > shown) {
        // The models with the most tokens keep their own lines; the rest share the last one.
        std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
            return tokens(a.usage) > tokens(b.usage);
        });
        Row other;
        other.model = std::to_string(rows.size() - (shown - 1)) + " other models";
        bool anyPriced = false;
        bool allPriced = true;
        double cost = 0;
        for (auto r = rows.begin() + static_cast<std::ptrdiff_t>(shown - 1); r != rows.end(); ++r) {
            other.usage.add(r->usage);
            anyPriced = anyPriced || r->cost.has_value();
            allPriced = allPriced && r->cost.has_value();
            cost += r->cost.value_or(0);
        }
        // Part of the cost unknown: the line says so rather than pass the rest off as all.
        if (anyPriced) other.cost = cost;
        rows.resize(shown - 1);
        rows.push_back(std::move(other));
        if (anyPriced && !allPriced) rows.back().model += " (some without a price)";
    }
    std::vector<std::string> out;
    for (const Row& r : rows) {
        const Usage& u = r.usage;
        out.push_back(
            TerminalText::escaped(r.model) + ": " + grouped(u.inputTokens, locale) + " in, " +
            grouped(u.outputTokens, locale) + " out, " + grouped(u.cacheReadInputTokens, locale) +
            " cache read, " + grouped(u.cacheCreationInputTokens, locale) + " cache write, " +
            (r.cost ? "≈ " + dollars(*r.cost, locale) + " (estimate)" : std::string(kNoPrice)));
    }
    return out;
}

}  // namespace quillmeter
