#include "usage/MessageUsage.h"

#include <nlohmann/json.hpp>

#include "platform/JSON.h"
#include "usage/Wire.h"

namespace quillmeter {

std::optional<MessageUsage> MessageUsage::fromJSON(std::string_view body) {
    auto doc = JSON::parse(body);
    if (!doc) return std::nullopt;
    std::string object;
    if (auto response = Wire::response(*doc, &object); response && object == "response") {
        return response;
    }
    return Wire::message(*doc);
}

}  // namespace quillmeter
