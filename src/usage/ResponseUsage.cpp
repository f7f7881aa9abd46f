#include "usage/ResponseUsage.h"

#include "platform/Log.h"
#include "platform/UTF8.h"

namespace quillmeter {

void ResponseUsage::feed(std::string_view piece) {
    if (eventStream_) {
        sse_.feed(piece);
        return;
    }
    if (tooLarge_) return;
    if (json_.size() + piece.size() <= largestHeld) {
        json_.append(piece);
        return;
    }
    // Too much to hold: what is held is let go, and the response will not be counted.
    tooLarge_ = true;
    json_ = std::string();
}

std::string ResponseUsage::tooLargeReason() {
    return "its body holds more than " + std::to_string(largestHeld) + " bytes";
}

void ResponseUsage::logNotCounted(std::string_view who, std::string_view why,
                                  std::optional<std::string_view> requestId) {
    std::string line(who);
    line.append(": a response was not counted because ").append(why);
    if (requestId) line += " (request-id " + UTF8::repaired(*requestId) + ")";
    Log::line(line);
}

// A body too large to hold was let go: what is left is empty, which no parser reads as a
// usage.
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
        if (tooLarge_) {
            logNotCounted("quillmeter usage", tooLargeReason(), requestId);
        } else if (negative) {
            logNotCounted("quillmeter usage", "its usage holds a negative token count", requestId);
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
