#include "ledger/PriceTable.h"

#include <nlohmann/json.hpp>

#include "platform/JSON.h"

namespace quillmeter {
namespace {

// Glob matching with "*" and "?", iterative with one backtrack point (linear for patterns
// with one star, quadratic at worst; names and patterns are short).
bool glob(std::string_view pattern, std::string_view text) {
    size_t p = 0;
    size_t t = 0;
    size_t star = std::string_view::npos;
    size_t resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// The name without a trailing "-" and eight digits, or none when it has no such ending.
std::optional<std::string_view> undated(std::string_view model) {
    if (model.size() < 10 || model[model.size() - 9] != '-') return std::nullopt;
    for (size_t i = model.size() - 8; i < model.size(); ++i) {
        if (model[i] < '0' || model[i] > '9') return std::nullopt;
    }
    return model.substr(0, model.size() - 9);
}

std::optional<double> price(const nlohmann::json& entry, const char* key) {
    const nlohmann::json* value = JSON::member(entry, key);
    if (value == nullptr || !value->is_number()) return std::nullopt;
    double d = value->get<double>();
    if (!(d >= 0) || d > 1e9) return std::nullopt;  // also refuses NaN
    return d;
}

}  // namespace

Result<PriceTable> PriceTable::parse(std::string_view text) {
    auto doc = JSON::parse(text);
    if (!doc || !doc->is_object()) return fail("not a JSON object");
    const nlohmann::json* prices = JSON::member(*doc, "prices");
    if (prices == nullptr || !prices->is_array()) return fail("no array \"prices\"");
    std::vector<Entry> entries;
    for (size_t i = 0; i < prices->size(); ++i) {
        const nlohmann::json& item = (*prices)[i];
        const std::string where = "prices[" + std::to_string(i) + "]";
        const nlohmann::json* pattern = JSON::member(item, "pattern");
        if (pattern == nullptr || !pattern->is_string()) {
            return fail(where + ": no string \"pattern\"");
        }
        Entry entry;
        entry.pattern = pattern->get<std::string>();
        auto input = price(item, "input");
        auto output = price(item, "output");
        auto cacheRead = price(item, "cache_read");
        auto cacheWrite = price(item, "cache_write");
        if (!input || !output || !cacheRead || !cacheWrite) {
            return fail(where +
                        ": \"input\", \"output\", \"cache_read\" and \"cache_write\" "
                        "must be numbers of 0 or more");
        }
        entry.price = {*input, *output, *cacheRead, *cacheWrite};
        for (auto [key, field] : {std::pair{"source", &entry.source}, {"read", &entry.read}}) {
            const nlohmann::json* value = JSON::member(item, key);
            if (value != nullptr && value->is_string()) *field = value->get<std::string>();
        }
        entries.push_back(std::move(entry));
    }
    return PriceTable(std::move(entries));
}

PriceTable PriceTable::overriddenBy(const PriceTable& overrides) const {
    std::vector<Entry> all = overrides.entries_;
    all.insert(all.end(), entries_.begin(), entries_.end());
    return PriceTable(std::move(all));
}

bool PriceTable::matches(std::string_view pattern, std::string_view model) {
    if (glob(pattern, model)) return true;
    auto base = undated(model);
    return base && glob(pattern, *base);
}

const PriceTable::Entry* PriceTable::find(std::string_view model) const {
    for (const Entry& e : entries_) {
        if (matches(e.pattern, model)) return &e;
    }
    return nullptr;
}

std::optional<double> PriceTable::cost(std::string_view model, const Usage& usage) const {
    const Entry* e = find(model);
    if (e == nullptr) return std::nullopt;
    const Price& p = e->price;
    return (static_cast<double>(usage.inputTokens) * p.input +
            static_cast<double>(usage.outputTokens) * p.output +
            static_cast<double>(usage.cacheReadInputTokens) * p.cacheRead +
            static_cast<double>(usage.cacheCreationInputTokens) * p.cacheWrite) /
           1e6;
}

}  // namespace quillmeter
