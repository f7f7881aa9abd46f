#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>

namespace quillmeter {

// The four token counters of one message, or of a sum of messages. Also the leaf of every
// per-day, per-model table of the summary and the histories.
struct Usage {
    std::int64_t inputTokens = 0;
    std::int64_t outputTokens = 0;
    std::int64_t cacheReadInputTokens = 0;
    std::int64_t cacheCreationInputTokens = 0;

    friend bool operator==(const Usage&, const Usage&) = default;

    // Adds `other` count by count. Counts come from files and servers anyone can write, so a
    // sum stops at the ends of the 64-bit range instead of overflowing.
    void add(const Usage& other);
    // Whether any of the four counts is below 0. No API reports such a count; one that does
    // is refused rather than signed.
    bool anyNegative() const {
        return inputTokens < 0 || outputTokens < 0 || cacheReadInputTokens < 0 ||
               cacheCreationInputTokens < 0;
    }
    static std::int64_t saturatingAdd(std::int64_t a, std::int64_t b);

    // All four keys: "input_tokens", "output_tokens", "cache_read_input_tokens",
    // "cache_creation_input_tokens". Key order is the enclosing document's.
    nlohmann::json toJSON() const;

    // Every key optional: absent or null reads as 0; a present key must hold an integer
    // (1.5, "3" and true are refused). None for anything but an object.
    static std::optional<Usage> fromJSON(const nlohmann::json& value);
};

}  // namespace quillmeter
