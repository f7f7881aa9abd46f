#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ledger/PublishedBody.h"
#include "platform/JSON.h"

namespace quillmeter {
namespace {

// What the JSON parser makes of a body: the reference the direct reader must agree with.
std::optional<PublishedBody> throughJSON(std::string_view text) {
    auto doc = JSON::parse(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    const nlohmann::json* login = JSON::member(*doc, "login");
    const nlohmann::json* gist = JSON::member(*doc, "gist_id");
    const nlohmann::json* published = JSON::member(*doc, "published");
    if (login == nullptr || !login->is_string() || gist == nullptr || !gist->is_string() ||
        published == nullptr) {
        return std::nullopt;
    }
    auto summary = SignedSummary::fromJSON(*published);
    if (!summary) return std::nullopt;
    return PublishedBody{login->get<std::string>(), gist->get<std::string>(), *summary};
}

// The publisher's own compact form is read directly and every other form through JSON; both
// give the same body, escapes decoded, and refuse the same texts.
TEST(PublishedBodyTest, EveryFormReadsAsTheJSONParserReadsIt) {
    const std::string summary = R"({"days":{},"records":0,"skipped":0,"v":1})";
    nlohmann::json published = {
        {"assertion", "QUJD"}, {"attestation", "REVG"}, {"key_id", "a2V5"}, {"summary", summary}};
    const std::string compact =
        *JSON::compact({{"login", "octocat"}, {"gist_id", "0123abcd"}, {"published", published}});
    const std::string cases[] = {
        compact,
        // Every short escape, a \u escape, and text the encoder would not escape.
        R"({"gist_id":"a\/b","login":"q\"\\\b\f\n\r\t","published":{"assertion":"x",)"
        R"("attestation":"y","key_id":"z","summary":"\u00e9"}})",
        "{\"gist_id\":\"\xc3\xa9\",\"login\":\"o\",\"published\":{\"assertion\":\"x\","
        "\"attestation\":\"y\",\"key_id\":\"z\",\"summary\":\"s\"}}",
        // Other orders, spaces, more members.
        *JSON::pretty({{"login", "octocat"}, {"gist_id", "0123abcd"}, {"published", published}}),
        R"({"login":"o","gist_id":"g","published":{"summary":"s","key_id":"k",)"
        R"("attestation":"a","assertion":"x"}})",
        R"({"gist_id":"g","login":"o","published":{"assertion":"x","attestation":"y",)"
        R"("key_id":"z","summary":"s","signer":"v2"}})",
        // Refused either way.
        R"({"gist_id":"g","login":"o","published":{"assertion":"x","attestation":"y",)"
        R"("key_id":"z","summary":"s"}})"
        " trailing",
        R"({"gist_id":"g","login":"o","published":{"assertion":"x","attestation":"y",)"
        R"("key_id":"z","summary":"s\q"}})",
        "{\"gist_id\":\"g\",\"login\":\"o\x01\",\"published\":{\"assertion\":\"x\","
        "\"attestation\":\"y\",\"key_id\":\"z\",\"summary\":\"s\"}}",
        R"({"gist_id":"g","login":"o","published":{"assertion":"x","attestation":"y",)"
        R"("key_id":"z","summary":"s)",
        R"({"gist_id":7,"login":"o","published":{"assertion":"x","attestation":"y",)"
        R"("key_id":"z","summary":"s"}})",
        "",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        auto body = PublishedBody::parse(text);
        auto reference = throughJSON(text);
        ASSERT_EQ(body.ok(), reference.has_value());
        if (!reference) continue;
        EXPECT_EQ(body->login, reference->login);
        EXPECT_EQ(body->gistId, reference->gistId);
        EXPECT_EQ(body->published.assertion, reference->published.assertion);
        EXPECT_EQ(body->published.attestation, reference->published.attestation);
        EXPECT_EQ(body->published.keyId, reference->published.keyId);
        EXPECT_EQ(body->published.summary, reference->published.summary);
    }
    EXPECT_EQ(PublishedBody::parse(compact)->published.summary, summary);
}

}  // namespace
}  // namespace quillmeter
