#include "usage/ResponseUsage.h"

#include "platform/UTF8.h"

namespace quillmeter {

std::optional<MessageUsage> ResponseUsage::result() const {
    return eventStream_ ? sse_.result() : MessageUsage::fromJSON(json_);
}

std::optional<Record> ResponseUsage::record(std::optional<std::string_view> requestId,
                                            std::optional<std::string_view> date) const {
    std::optional<MessageUsage> usage = result();
    if (!usage) return std::nullopt;
    // The record is signed as JSON text, so header bytes that are not UTF-8 are decoded with
    // replacement rather than losing the count.
    auto text = [](std::optional<std::string_view> value) -> std::optional<std::string> {
        if (!value) return std::nullopt;
        return UTF8::repaired(*value);
    };
    return Record(*usage, text(requestId), text(date));
}

}  // namespace quillmeter
