#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Result.h"
#include "usage/MessageUsage.h"

namespace quillmeter {

// The unit that is signed: one per counted response. Its encoding is the exact byte string
// that the signer signs and stores in the ledger, so it is fixed to the byte: one compact
// JSON object with keys in ascending order ("cache_creation_input_tokens",
// "cache_read_input_tokens", "date", "input_tokens", "model", "msg_id", "output_tokens",
// "request_id", "v"), "date" and "request_id" left out when absent, "/" unescaped and
// non-ASCII text as raw UTF-8.
struct Record {
    std::int64_t v = 1;
    std::string msgId;
    std::string model;
    std::optional<std::string> requestId;  // the response's request-id header, verbatim
    std::optional<std::string> date;       // the response's Date header, verbatim
    std::int64_t inputTokens = 0;
    std::int64_t outputTokens = 0;
    std::int64_t cacheReadInputTokens = 0;
    std::int64_t cacheCreationInputTokens = 0;

    Record() = default;
    Record(const MessageUsage& message, std::optional<std::string> requestId,
           std::optional<std::string> date);

    friend bool operator==(const Record&, const Record&) = default;

    // The canonical bytes. Fails only when a text is not valid UTF-8.
    Result<std::string> encoded() const;

    // Requires "v", "model", "msg_id" and the four counts with the right types; "date" and
    // "request_id" may be absent or null. Other keys are ignored. Never throws.
    static std::optional<Record> fromJSON(const nlohmann::json& value);
    static std::optional<Record> decode(std::string_view bytes);
};

}  // namespace quillmeter
