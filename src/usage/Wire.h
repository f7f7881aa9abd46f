#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "usage/MessageUsage.h"

namespace quillmeter {

// Decoders of the API wire shapes that carry usage. Each answers none when a required key is
// missing or any listed key holds the wrong type; keys not listed are ignored, and a null
// value counts as absent.
class Wire {
  public:
    // A Messages API message: "id", "model" (strings) and "usage" (a Usage object).
    static std::optional<MessageUsage> message(const nlohmann::json& value,
                                               bool* negative = nullptr);

    // A Responses API response object, converted to a MessageUsage: cached tokens (from
    // "usage.input_tokens_details.cached_tokens", else 0) move from the input count to the
    // cache-read count, and the input count never drops below 0. `object` receives the
    // response's "object" text.
    static std::optional<MessageUsage> response(const nlohmann::json& value, std::string* object,
                                                bool* negative = nullptr);
};

}  // namespace quillmeter
