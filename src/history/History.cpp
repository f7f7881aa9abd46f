#include "history/History.h"

#include <array>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/JSON.h"

namespace quillmeter {
namespace {

using Weights = std::array<std::int64_t, 4>;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Counts come from a file anyone can write; sums stop at the ends of the range instead of
// overflowing.
std::int64_t add(std::int64_t a, std::int64_t b) {
    return Usage::saturatingAdd(a, b);
}

std::int64_t subtract(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (!__builtin_sub_overflow(a, b, &r)) return r;
    return b < 0 ? kMax : kMin;
}

// The nearest integer, halves away from zero, held within the range of the counts.
std::int64_t rounded(double x) {
    if (std::isnan(x)) return 0;
    double r = std::round(x);
    if (r >= 9223372036854775808.0) return kMax;
    if (r < -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(r);
}

// `total` split into the four kinds in proportion to `weights` (input, output, cache read,
// cache creation). The shares are rounded one by one, so they need not add up to `total`.
Usage apportion(std::int64_t total, const Weights& weights) {
    std::int64_t sum = 0;
    for (std::int64_t w : weights) sum = add(sum, w);
    double divisor = sum > 1 ? static_cast<double>(sum) : 1.0;
    auto share = [&](std::int64_t w) {
        return rounded(static_cast<double>(total) * static_cast<double>(w) / divisor);
    };
    return Usage{share(weights[0]), share(weights[1]), share(weights[2]), share(weights[3])};
}

bool isLower(char c) {
    return c >= 'a' && c <= 'z';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// One day of the statistics file.
struct DayEntry {
    std::string date;
    std::map<std::string, std::int64_t> tokensByModel;
};

struct Cache {
    std::vector<DayEntry> dailyModelTokens;
    std::map<std::string, Weights> modelUsage;
};

std::optional<Cache> decodeCache(std::string_view data) {
    auto doc = JSON::parse(data);
    if (!doc || !doc->is_object()) return std::nullopt;
    Cache cache;

    const nlohmann::json* usage = JSON::member(*doc, "modelUsage");
    if (usage == nullptr || !usage->is_object()) return std::nullopt;
    static constexpr const char* kLifetimeKeys[4] = {
        "inputTokens", "outputTokens", "cacheReadInputTokens", "cacheCreationInputTokens"};
    for (const auto& [name, entry] : usage->items()) {
        Weights w{};
        for (int i = 0; i < 4; ++i) {
            const nlohmann::json* v = JSON::member(entry, kLifetimeKeys[i]);
            if (v == nullptr) return std::nullopt;
            auto n = JSON::int64(*v);
            if (!n) return std::nullopt;
            w[i] = *n;
        }
        cache.modelUsage.emplace(name, w);
    }

    if (const nlohmann::json* daily = JSON::member(*doc, "dailyModelTokens")) {
        if (!daily->is_array()) return std::nullopt;
        for (const nlohmann::json& day : *daily) {
            const nlohmann::json* date = JSON::member(day, "date");
            const nlohmann::json* tokens = JSON::member(day, "tokensByModel");
            if (date == nullptr || !date->is_string()) return std::nullopt;
            if (tokens == nullptr || !tokens->is_object()) return std::nullopt;
            DayEntry entry{date->get<std::string>(), {}};
            for (const auto& [name, count] : tokens->items()) {
                auto n = JSON::int64(count);
                if (!n) return std::nullopt;
                entry.tokensByModel.emplace(name, *n);
            }
            cache.dailyModelTokens.push_back(std::move(entry));
        }
    }
    return cache;
}

std::optional<History::Models> modelsFromJSON(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    History::Models models;
    for (const auto& [name, usage] : value.items()) {
        auto u = Usage::fromJSON(usage);
        // Counts only ever add tokens: a negative one would take usage away from a total.
        if (!u || u->inputTokens < 0 || u->outputTokens < 0 || u->cacheReadInputTokens < 0 ||
            u->cacheCreationInputTokens < 0) {
            return std::nullopt;
        }
        models.emplace(name, *u);
    }
    return models;
}

nlohmann::json modelsToJSON(const History::Models& models) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [name, usage] : models) out[name] = usage.toJSON();
    return out;
}

}  // namespace

nlohmann::json History::toJSON() const {
    return nlohmann::json{{"days", daysToJSON(days)}, {"undated", modelsToJSON(undated)}};
}

std::optional<History> History::fromJSON(const nlohmann::json& value) {
    const nlohmann::json* d = JSON::member(value, "days");
    const nlohmann::json* u = JSON::member(value, "undated");
    if (d == nullptr || u == nullptr) return std::nullopt;
    auto days = daysFromJSON(*d);
    auto undated = modelsFromJSON(*u);
    if (!days || !undated) return std::nullopt;
    return History{std::move(*days), std::move(*undated)};
}

nlohmann::json History::daysToJSON(const Days& days) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [day, models] : days) out[day] = modelsToJSON(models);
    return out;
}

std::optional<History::Days> History::daysFromJSON(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    Days days;
    for (const auto& [day, models] : value.items()) {
        if (!isDay(day)) return std::nullopt;
        auto m = modelsFromJSON(models);
        if (!m) return std::nullopt;
        days.emplace(day, std::move(*m));
    }
    return days;
}

bool History::isDay(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (!isDigit(text[i])) return false;
    }
    auto number = [&](std::size_t at, std::size_t length) {
        int n = 0;
        for (std::size_t i = at; i < at + length; ++i) n = n * 10 + (text[i] - '0');
        return n;
    };
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= (month == 2 && leap ? 29 : kDays[month - 1]);
}

std::optional<std::string> History::normalized(std::string_view model) {
    // A trailing "-" and eight ASCII digits is a release date.
    if (model.size() >= 9 && model[model.size() - 9] == '-') {
        bool date = true;
        for (std::size_t i = model.size() - 8; i < model.size(); ++i)
            date = date && isDigit(model[i]);
        if (date) model.remove_suffix(9);
    }
    constexpr std::string_view prefix = "claude-";
    if (model.size() < prefix.size() + 1 || model.size() > prefix.size() + 57) return std::nullopt;
    if (model.substr(0, prefix.size()) != prefix) return std::nullopt;
    for (char c : model.substr(prefix.size())) {
        if (!isLower(c) && !isDigit(c) && c != '.' && c != '-') return std::nullopt;
    }
    return std::string(model);
}

std::optional<History> History::fromStatsCache(std::string_view data, std::string_view installDay) {
    auto cache = decodeCache(data);
    if (!cache) return std::nullopt;

    // Several raw names of one model pool their lifetime counts.
    std::map<std::string, Weights> weights;
    for (const auto& [raw, counts] : cache->modelUsage) {
        auto name = normalized(raw);
        if (!name) continue;
        Weights& w = weights[*name];
        // A history holds no negative counts (decoding refuses them): a negative count in
        // the agent's file weighs nothing.
        for (int i = 0; i < 4; ++i) w[i] = add(w[i], std::max<std::int64_t>(counts[i], 0));
    }

    History history;
    std::map<std::string, std::int64_t> totals;
    for (const DayEntry& day : cache->dailyModelTokens) {
        if (!isDay(day.date)) continue;
        bool dated = day.date < installDay;
        for (const auto& [raw, tokens] : day.tokensByModel) {
            auto name = normalized(raw);
            if (!name || tokens < 0) continue;
            auto w = weights.find(*name);
            if (w == weights.end()) continue;
            std::int64_t& total = totals[*name];
            total = add(total, tokens);
            if (dated) history.days[day.date][*name].add(apportion(tokens, w->second));
        }
    }

    for (const auto& [name, w] : weights) {
        std::int64_t lifetime = 0;
        for (std::int64_t x : w) lifetime = add(lifetime, x);
        auto t = totals.find(name);
        std::int64_t rest = subtract(lifetime, t == totals.end() ? 0 : t->second);
        if (rest > 0) history.undated[name] = apportion(rest, w);
    }
    return history;
}

History History::merging(const Days& other) const {
    History out = *this;
    for (const auto& [day, models] : other) {
        if (models.empty()) continue;
        auto& mine = out.days[day];
        for (const auto& [model, usage] : models) mine.emplace(model, usage);
    }
    return out;
}

}  // namespace quillmeter
