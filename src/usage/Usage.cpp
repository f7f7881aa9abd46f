#include "usage/Usage.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "platform/JSON.h"

namespace quillmeter {

std::int64_t Usage::saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
}

void Usage::add(const Usage& other) {
    inputTokens = saturatingAdd(inputTokens, other.inputTokens);
    outputTokens = saturatingAdd(outputTokens, other.outputTokens);
    cacheReadInputTokens = saturatingAdd(cacheReadInputTokens, other.cacheReadInputTokens);
    cacheCreationInputTokens =
        saturatingAdd(cacheCreationInputTokens, other.cacheCreationInputTokens);
}

nlohmann::json Usage::toJSON() const {
    return nlohmann::json{
        {"input_tokens", inputTokens},
        {"output_tokens", outputTokens},
        {"cache_read_input_tokens", cacheReadInputTokens},
        {"cache_creation_input_tokens", cacheCreationInputTokens},
    };
}

std::optional<Usage> Usage::fromJSON(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    Usage u;
    struct Field {
        const char* key;
        std::int64_t Usage::*count;
    };
    static constexpr Field fields[] = {
        {"input_tokens", &Usage::inputTokens},
        {"output_tokens", &Usage::outputTokens},
        {"cache_read_input_tokens", &Usage::cacheReadInputTokens},
        {"cache_creation_input_tokens", &Usage::cacheCreationInputTokens},
    };
    for (const Field& f : fields) {
        const nlohmann::json* v = JSON::member(value, f.key);
        if (v == nullptr) continue;
        auto n = JSON::int64(*v);
        if (!n) return std::nullopt;
        u.*f.count = *n;
    }
    return u;
}

}  // namespace quillmeter
