#include "usage/Wire.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "platform/JSON.h"

namespace quillmeter {
namespace {

std::nullopt_t refuseNegative(bool* negative) {
    if (negative != nullptr) *negative = true;
    return std::nullopt;
}

// input - cached, saturating instead of overflowing, and never below 0.
std::int64_t uncached(std::int64_t input, std::int64_t cached) {
    std::int64_t diff;
    if (__builtin_sub_overflow(input, cached, &diff)) {
        diff = cached < 0 ? std::numeric_limits<std::int64_t>::max() : 0;
    }
    return diff < 0 ? 0 : diff;
}

}  // namespace

std::optional<MessageUsage> Wire::message(const nlohmann::json& value, bool* negative) {
    if (!value.is_object()) return std::nullopt;
    const std::string* id = JSON::string(value, "id");
    const std::string* model = JSON::string(value, "model");
    const nlohmann::json* usage = JSON::member(value, "usage");
    if (id == nullptr || model == nullptr || usage == nullptr) return std::nullopt;
    auto counts = Usage::fromJSON(*usage);
    if (!counts) return std::nullopt;
    if (counts->anyNegative()) return refuseNegative(negative);
    return MessageUsage{*id, *model, *counts};
}

std::optional<MessageUsage> Wire::response(const nlohmann::json& value, std::string* object,
                                           bool* negative) {
    if (!value.is_object()) return std::nullopt;
    const std::string* id = JSON::string(value, "id");
    const std::string* kind = JSON::string(value, "object");
    const std::string* model = JSON::string(value, "model");
    const nlohmann::json* usage = JSON::member(value, "usage");
    if (id == nullptr || kind == nullptr || model == nullptr || usage == nullptr ||
        !usage->is_object()) {
        return std::nullopt;
    }
    const nlohmann::json* inputJSON = JSON::member(*usage, "input_tokens");
    const nlohmann::json* outputJSON = JSON::member(*usage, "output_tokens");
    if (inputJSON == nullptr || outputJSON == nullptr) return std::nullopt;
    auto input = JSON::int64(*inputJSON);
    auto output = JSON::int64(*outputJSON);
    if (!input || !output) return std::nullopt;
    std::int64_t cached = 0;
    if (const nlohmann::json* details = JSON::member(*usage, "input_tokens_details")) {
        if (!details->is_object()) return std::nullopt;
        if (const nlohmann::json* c = JSON::member(*details, "cached_tokens")) {
            auto n = JSON::int64(*c);
            if (!n) return std::nullopt;
            cached = *n;
        }
    }
    // Checked on the counts as given: a negative input would otherwise vanish in the
    // subtraction's clamp at 0.
    if (*input < 0 || *output < 0 || cached < 0) return refuseNegative(negative);
    if (object != nullptr) *object = *kind;
    return MessageUsage{*id, *model, Usage{uncached(*input, cached), *output, cached, 0}};
}

}  // namespace quillmeter
