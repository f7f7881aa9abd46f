#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Result.h"

namespace quillmeter {

// Strict JSON helpers over nlohmann::json, for decoding outside and stored data without
// exceptions. Objects are sorted maps, so everything written has sorted keys; "/" is never
// escaped and non-ASCII text is written as raw UTF-8.
class JSON {
  public:
    // The document, or none for anything that is not exactly one JSON value (comments,
    // trailing commas and invalid UTF-8 included). Never throws.
    static std::optional<nlohmann::json> parse(std::string_view text);

    // A signed 64-bit integer, or none for any other type: 1.5, true, "1" and integers beyond
    // the signed range are refused, never truncated.
    static std::optional<std::int64_t> int64(const nlohmann::json& value);

    // Compact text. Fails (instead of throwing) when a string is not valid UTF-8.
    static Result<std::string> compact(const nlohmann::json& value);
    // Pretty text with the given indentation (two spaces by default).
    static Result<std::string> pretty(const nlohmann::json& value, int indent = 2);

    // The member `key` of an object, or null when the value is not an object or has no
    // such member. Absent and null are the same to every decoder of the system.
    static const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
    // The member `key` of an object when it is a string, otherwise null.
    static const std::string* string(const nlohmann::json& object, std::string_view key);
};

}  // namespace quillmeter
