#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Result.h"
#include "usage/Usage.h"

namespace quillmeter {

// Prices per model name pattern, in US dollars per million tokens for each of the four kinds
// of token, with where each price was read. Used for cost estimates only: a model that no
// pattern matches has no price, and nothing is guessed for it.
//
// The file ("prices.json" in the bundle's resources, and the user's override in the config
// directory) is one JSON object:
//   {"v": 1, "prices": [{"pattern": "claude-sonnet-4-5", "input": 3, "output": 15,
//     "cache_read": 0.3, "cache_write": 3.75, "source": "https://…", "read": "…"}, …]}
// "source" and "read" are optional texts; other members are ignored. The four prices are
// JSON numbers of 0 or more.
//
// Pure logic: no I/O.
class PriceTable {
  public:
    struct Price {
        double input = 0;  // uncached input
        double output = 0;
        double cacheRead = 0;   // cache-read input
        double cacheWrite = 0;  // cache-creation input
    };
    struct Entry {
        std::string pattern;
        Price price;
        std::string source;
        std::string read;
    };

    PriceTable() = default;
    explicit PriceTable(std::vector<Entry> entries) : entries_(std::move(entries)) {}

    // The table of a prices file. Fails with a short description of the first entry that is
    // wrong. Never throws.
    static Result<PriceTable> parse(std::string_view text);

    // This table with `overrides`' entries consulted first: a user's file replaces the
    // shipped price of every model its patterns match and leaves the others as shipped.
    PriceTable overriddenBy(const PriceTable& overrides) const;

    // The first entry whose pattern matches `model`, or null.
    const Entry* find(std::string_view model) const;

    // The estimated cost of `usage` in US dollars, or none when the model has no price.
    std::optional<double> cost(std::string_view model, const Usage& usage) const;

    // Whether `pattern` matches `model`: "*" stands for any run of characters, "?" for any
    // one; everything else matches itself. A model name ending in "-" and eight digits (a
    // dated snapshot, "claude-sonnet-4-5-20250929") also matches the pattern of its name
    // without them ("claude-sonnet-4-5").
    static bool matches(std::string_view pattern, std::string_view model);

    const std::vector<Entry>& entries() const { return entries_; }

  private:
    std::vector<Entry> entries_;
};

}  // namespace quillmeter
