#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "usage/Usage.h"

namespace quillmeter {

// The usage of one model response, as read from the response by the usage parser.
struct MessageUsage {
    std::string msgId;  // the message or response identifier given by the API
    std::string model;  // the model name given by the API
    Usage usage;

    friend bool operator==(const MessageUsage&, const MessageUsage&) = default;

    // The usage of a complete, non-streamed response body: a Responses API object (whose
    // "object" is "response"), else a Messages API message. None for anything else, and
    // none, with `negative` set to true when given, for a usage holding a negative count.
    // Never throws.
    static std::optional<MessageUsage> fromJSON(std::string_view body, bool* negative = nullptr);
};

}  // namespace quillmeter
