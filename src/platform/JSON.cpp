#include "platform/JSON.h"

#include <cstring>
#include <limits>

namespace quillmeter {

std::optional<nlohmann::json> JSON::parse(std::string_view text) {
    // nlohmann takes a NUL byte for the end of the input, so "{}\0junk" would pass. A NUL is
    // never valid in JSON text (not even inside a string), so any text holding one is refused.
    if (std::memchr(text.data(), '\0', text.size()) != nullptr) return std::nullopt;
    nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), nullptr,
                                               /*allow_exceptions=*/false,
                                               /*ignore_comments=*/false);
    if (doc.is_discarded()) return std::nullopt;
    return doc;
}

std::optional<std::int64_t> JSON::int64(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

Result<std::string> JSON::compact(const nlohmann::json& value) {
    try {
        return value.dump();
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

Result<std::string> JSON::pretty(const nlohmann::json& value, int indent) {
    try {
        return value.dump(indent);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

const nlohmann::json* JSON::member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

const std::string* JSON::string(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = member(object, key);
    return value != nullptr ? value->get_ptr<const std::string*>() : nullptr;
}

}  // namespace quillmeter
