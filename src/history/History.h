#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "usage/Usage.h"

namespace quillmeter {

// Usage from before the device key existed, imported once from the agents' own files and
// carried inside every signed summary: per day and model where the files say which day, and
// per model alone for the rest.
struct History {
    // Day ("yyyy-MM-dd") to model name to usage. Both levels are sorted maps, so the JSON form
    // has sorted keys at every level.
    using Days = std::map<std::string, std::map<std::string, Usage>>;
    using Models = std::map<std::string, Usage>;

    Days days;
    // Lifetime usage per model that no imported or live day accounts for.
    Models undated;

    friend bool operator==(const History&, const History&) = default;

    // {"days": {...}, "undated": {...}}, usages in their JSON form. nlohmann objects are sorted
    // maps, so the value fits a canonical sorted-keys encoding as it is.
    nlohmann::json toJSON() const;
    // Both "days" and "undated" are required; every leaf must decode as a Usage with no count
    // below 0, and every day key must be a day (`isDay`): counting makes nothing else. None
    // for anything else. Never throws.
    static std::optional<History> fromJSON(const nlohmann::json& value);

    // The days map alone (the shape of "history-codex.json" and of the "days" member).
    static nlohmann::json daysToJSON(const Days& days);
    static std::optional<Days> daysFromJSON(const nlohmann::json& value);

    // Whether `text` is a calendar day written "yyyy-MM-dd" (proleptic Gregorian).
    static bool isDay(std::string_view text);

    // The history built from the bytes of Claude Code's statistics file: days before
    // `installDay` ("yyyy-MM-dd") per day and model, each day's single token count split into
    // the four kinds in the proportions of that model's lifetime counts, and under `undated`
    // the lifetime counts that the daily counts do not explain. None when the bytes are not a
    // statistics file. Never throws.
    static std::optional<History> fromStatsCache(std::string_view data,
                                                 std::string_view installDay);

    // The model name without a trailing "-" and eight-digit date, when the rest is "claude-"
    // followed by 1 to 57 characters of [a-z0-9.-]; none otherwise.
    static std::optional<std::string> normalized(std::string_view model);

    // This history with every (day, model) entry of `other` added where this one has none for
    // that day and model. Existing entries stand unchanged; nothing is summed.
    History merging(const Days& other) const;
};

}  // namespace quillmeter
