#include "ledger/SignedSummary.h"

#include <nlohmann/json.hpp>

#include "platform/JSON.h"

namespace quillmeter {

Result<SignedSummary> SignedSummary::fromJSON(const nlohmann::json& value) {
    if (!value.is_object()) return fail("not a JSON object");
    SignedSummary out;
    const std::pair<const char*, std::string*> members[] = {{"assertion", &out.assertion},
                                                            {"attestation", &out.attestation},
                                                            {"key_id", &out.keyId},
                                                            {"summary", &out.summary}};
    for (const auto& [key, field] : members) {
        const nlohmann::json* member = JSON::member(value, key);
        if (member == nullptr || !member->is_string()) {
            return fail(std::string("no string member \"") + key + "\"");
        }
        *field = member->get<std::string>();
    }
    return out;
}

Result<SignedSummary> SignedSummary::parse(std::string_view text) {
    auto doc = JSON::parse(text);
    if (!doc) return fail("not JSON text");
    return fromJSON(*doc);
}

}  // namespace quillmeter
