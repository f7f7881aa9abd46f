#include "usage/Record.h"

#include <nlohmann/json.hpp>

#include "platform/JSON.h"

namespace quillmeter {

Record::Record(const MessageUsage& message, std::optional<std::string> requestId_,
               std::optional<std::string> date_)
    : msgId(message.msgId),
      model(message.model),
      requestId(std::move(requestId_)),
      date(std::move(date_)),
      inputTokens(message.usage.inputTokens),
      outputTokens(message.usage.outputTokens),
      cacheReadInputTokens(message.usage.cacheReadInputTokens),
      cacheCreationInputTokens(message.usage.cacheCreationInputTokens) {}

Result<std::string> Record::encoded() const {
    // nlohmann's objects are sorted maps and its compact dump has no whitespace, leaves "/"
    // alone and writes UTF-8 raw: exactly the canonical form.
    nlohmann::json j{
        {"v", v},
        {"msg_id", msgId},
        {"model", model},
        {"input_tokens", inputTokens},
        {"output_tokens", outputTokens},
        {"cache_read_input_tokens", cacheReadInputTokens},
        {"cache_creation_input_tokens", cacheCreationInputTokens},
    };
    if (requestId) j["request_id"] = *requestId;
    if (date) j["date"] = *date;
    return JSON::compact(j);
}

std::optional<Record> Record::fromJSON(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    auto count = [&](const char* key) -> std::optional<std::int64_t> {
        const nlohmann::json* m = JSON::member(value, key);
        return m != nullptr ? JSON::int64(*m) : std::nullopt;
    };
    auto v = count("v");
    const std::string* model = JSON::string(value, "model");
    const std::string* msgId = JSON::string(value, "msg_id");
    auto input = count("input_tokens");
    auto output = count("output_tokens");
    auto cacheRead = count("cache_read_input_tokens");
    auto cacheCreation = count("cache_creation_input_tokens");
    if (!v || model == nullptr || msgId == nullptr || !input || !output || !cacheRead ||
        !cacheCreation) {
        return std::nullopt;
    }
    std::optional<std::string> requestId;
    std::optional<std::string> date;
    for (auto [key, slot] : {std::pair{"request_id", &requestId}, std::pair{"date", &date}}) {
        if (const nlohmann::json* m = JSON::member(value, key)) {
            if (!m->is_string()) return std::nullopt;
            *slot = m->get<std::string>();
        }
    }
    Record r;
    r.v = *v;
    r.msgId = *msgId;
    r.model = *model;
    r.requestId = std::move(requestId);
    r.date = std::move(date);
    r.inputTokens = *input;
    r.outputTokens = *output;
    r.cacheReadInputTokens = *cacheRead;
    r.cacheCreationInputTokens = *cacheCreation;
    return r;
}

std::optional<Record> Record::decode(std::string_view bytes) {
    auto doc = JSON::parse(bytes);
    if (!doc) return std::nullopt;
    return fromJSON(*doc);
}

}  // namespace quillmeter
