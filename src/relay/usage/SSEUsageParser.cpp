#include "relay/usage/SSEUsageParser.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/JSON.h"
#include "relay/usage/Wire.h"

namespace quillmeter {
namespace {

bool contains(std::string_view haystack, std::string_view needle) {
    return memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

// Whether a data line could decode to one of the four event types that change state.
//
// Every data line is a JSON object, and almost all of them are content deltas. An event can
// only matter when its "type" text is "message_start", "message_delta", "message_stop" or
// "response.completed". In JSON text a string can only decode to one of those if its raw
// bytes hold the word literally, or if it uses a \u escape: the other escapes produce quote,
// backslash, slash and control characters, which none of the words contain. So a line with
// neither "message_" nor "response.completed" nor "\u" cannot change the parser's state, and
// skipping its decode changes no result.
bool mayMatter(std::string_view json) {
    if (contains(json, "message_") || contains(json, "response.completed")) return true;
    const char* p = json.data();
    const char* end = p + json.size();
    while (p < end) {
        const void* hit = std::memchr(p, '\\', static_cast<size_t>(end - p));
        if (hit == nullptr) return false;
        p = static_cast<const char*>(hit) + 1;
        if (p < end && *p == 'u') return true;
    }
    return false;
}

// The usage of a message_delta event: each count optional, null counting as absent.
struct DeltaUsage {
    std::optional<std::int64_t> counts[4];
};

constexpr const char* kDeltaKeys[4] = {"input_tokens", "output_tokens",
                                       "cache_read_input_tokens", "cache_creation_input_tokens"};

std::optional<DeltaUsage> decodeDelta(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    DeltaUsage d;
    for (int i = 0; i < 4; ++i) {
        if (const nlohmann::json* m = JSON::member(value, kDeltaKeys[i])) {
            d.counts[i] = JSON::int64(*m);
            if (!d.counts[i]) return std::nullopt;
        }
    }
    return d;
}

}  // namespace

void SSEUsageParser::feed(std::string_view piece) {
    if (!buffer_.empty()) {
        const void* nl = std::memchr(piece.data(), '\n', piece.size());
        if (nl == nullptr) {
            buffer_.append(piece);
            return;
        }
        size_t n = static_cast<size_t>(static_cast<const char*>(nl) - piece.data());
        buffer_.append(piece.substr(0, n));
        line(buffer_);
        buffer_.clear();
        piece.remove_prefix(n + 1);
    }
    // Complete lines are handled straight from the piece; only the unfinished tail is kept.
    while (!piece.empty()) {
        const void* nl = std::memchr(piece.data(), '\n', piece.size());
        if (nl == nullptr) {
            buffer_.assign(piece);
            return;
        }
        size_t n = static_cast<size_t>(static_cast<const char*>(nl) - piece.data());
        line(piece.substr(0, n));
        piece.remove_prefix(n + 1);
    }
}

void SSEUsageParser::line(std::string_view text) {
    if (text.size() < 5 || std::memcmp(text.data(), "data:", 5) != 0) return;
    std::string_view json = text.substr(5);
    if (!mayMatter(json)) return;
    event(json);
}

void SSEUsageParser::event(std::string_view text) {
    // A space after "data:" and a carriage return before the line feed are JSON white space.
    auto doc = JSON::parse(text);
    if (!doc || !doc->is_object()) return;
    const nlohmann::json* typeJSON = JSON::member(*doc, "type");
    if (typeJSON == nullptr || !typeJSON->is_string()) return;

    // The whole event must decode before any of it is used: a listed member of the wrong
    // shape makes the line malformed, and malformed lines are ignored.
    std::optional<MessageUsage> message;
    if (const nlohmann::json* m = JSON::member(*doc, "message")) {
        message = Wire::message(*m);
        if (!message) return;
    }
    std::optional<DeltaUsage> delta;
    if (const nlohmann::json* u = JSON::member(*doc, "usage")) {
        delta = decodeDelta(*u);
        if (!delta) return;
    }
    std::optional<MessageUsage> response;
    if (const nlohmann::json* r = JSON::member(*doc, "response")) {
        response = Wire::response(*r, nullptr);
        if (!response) return;
    }

    const std::string& type = typeJSON->get_ref<const std::string&>();
    if (type == "message_start") {
        current_ = std::move(message);
    } else if (type == "message_delta") {
        if (delta && current_) {
            std::int64_t* slots[4] = {&current_->usage.inputTokens, &current_->usage.outputTokens,
                                      &current_->usage.cacheReadInputTokens,
                                      &current_->usage.cacheCreationInputTokens};
            // Delta counts replace the earlier ones; they are never added.
            for (int i = 0; i < 4; ++i) {
                if (delta->counts[i]) *slots[i] = *delta->counts[i];
            }
        }
    } else if (type == "message_stop") {
        stopped_ = true;
    } else if (type == "response.completed") {
        current_ = std::move(response);
        stopped_ = current_.has_value();
    }
}

}  // namespace quillmeter
