#include "usage/ResponseUsage.h"

#include "platform/Log.h"
#include "platform/UTF8.h"

namespace quillmeter {

std::optional<MessageUsage> ResponseUsage::result() const {
    return eventStream_ ? sse_.result() : MessageUsage::fromJSON(json_);
}

std::optional<Record> ResponseUsage::record(std::optional<std::string_view> requestId,
                                            std::optional<std::string_view> date) const {
    bool negative = false;
    std::optional<MessageUsage> usage =
        eventStream_ ? sse_.result() : MessageUsage::fromJSON(json_, &negative);
    if (eventStream_) negative = sse_.refusedNegative();
    if (!usage) {
        // The parsers only answer none; the reason is logged here, once per response.
        if (negative) {
            Log::line(
                "quillmeter usage: a response was not counted because its usage holds a "
                "negative token count" +
                (requestId ? " (request-id " + UTF8::repaired(*requestId) + ")" : std::string()));
        }
        return std::nullopt;
    }
    // The record is signed as JSON text, so header bytes that are not UTF-8 are decoded with
    // replacement rather than losing the count.
    auto text = [](std::optional<std::string_view> value) -> std::optional<std::string> {
        if (!value) return std::nullopt;
        return UTF8::repaired(*value);
    };
    return Record(*usage, text(requestId), text(date));
}

}  // namespace quillmeter
