#include "usage/MessageUsage.h"

#include <nlohmann/json.hpp>

#include "platform/JSON.h"
#include "usage/Wire.h"

namespace quillmeter {

std::optional<MessageUsage> MessageUsage::fromJSON(std::string_view body, bool* negative) {
    auto doc = JSON::parse(body);
    if (!doc) return std::nullopt;
    std::string object;
    bool refused = false;
    auto response = Wire::response(*doc, &object, &refused);
    if (response && object == "response") return response;
    // A response refused for a negative count must not be read again as a message, which
    // would drop its cached count and keep the rest.
    std::optional<MessageUsage> message;
    if (!refused) message = Wire::message(*doc, &refused);
    if (refused && negative != nullptr) *negative = true;
    return message;
}

}  // namespace quillmeter
