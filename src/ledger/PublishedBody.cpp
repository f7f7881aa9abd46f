#include "ledger/PublishedBody.h"

#include <nlohmann/json.hpp>

#include "platform/JSON.h"

namespace quillmeter {

bool PublishedBody::looksLikeOne(std::string_view text) {
    auto doc = JSON::parse(text);
    return doc && JSON::member(*doc, "published") != nullptr;
}

Result<PublishedBody> PublishedBody::parse(std::string_view text) {
    auto doc = JSON::parse(text);
    if (!doc) return fail("not JSON text");
    if (!doc->is_object()) return fail("not a JSON object");
    const nlohmann::json* login = JSON::member(*doc, "login");
    const nlohmann::json* gist = JSON::member(*doc, "gist_id");
    const nlohmann::json* published = JSON::member(*doc, "published");
    if (login == nullptr || !login->is_string()) return fail("no string member \"login\"");
    if (gist == nullptr || !gist->is_string()) return fail("no string member \"gist_id\"");
    if (published == nullptr) return fail("no member \"published\"");
    auto summary = SignedSummary::fromJSON(*published);
    if (!summary) return fail("\"published\": " + summary.error().description);
    return PublishedBody{login->get<std::string>(), gist->get<std::string>(), std::move(*summary)};
}

}  // namespace quillmeter
