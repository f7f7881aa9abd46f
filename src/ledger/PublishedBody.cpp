#include "ledger/PublishedBody.h"

#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/JSON.h"

namespace quillmeter {

bool PublishedBody::looksLikeOne(std::string_view text) {
    auto doc = JSON::parse(text);
    return doc && JSON::member(*doc, "published") != nullptr;
}

namespace {

// A JSON string at `pos` of printable ASCII with the short escapes only, decoded; none for
// anything else, which the JSON parser then reads.
std::optional<std::string> plainString(std::string_view text, std::size_t& pos) {
    if (pos >= text.size() || text[pos] != '"') return std::nullopt;
    std::string out;
    for (++pos; pos < text.size(); ++pos) {
        char c = text[pos];
        if (c == '"') {
            ++pos;
            return out;
        }
        if (c < 0x20 || c > 0x7e) return std::nullopt;
        if (c == '\\') {
            if (++pos == text.size()) return std::nullopt;
            switch (text[pos]) {
                case '"':
                    c = '"';
                    break;
                case '\\':
                    c = '\\';
                    break;
                case '/':
                    c = '/';
                    break;
                case 'b':
                    c = '\b';
                    break;
                case 'f':
                    c = '\f';
                    break;
                case 'n':
                    c = '\n';
                    break;
                case 'r':
                    c = '\r';
                    break;
                case 't':
                    c = '\t';
                    break;
                default:
                    return std::nullopt;
            }
        }
        out.push_back(c);
    }
    return std::nullopt;
}

// The body exactly as the publisher writes it (compact, its members sorted, nothing else),
// read without building JSON: a published summary is some 36 KB, most of it the summary
// string. None for any other form.
std::optional<PublishedBody> readCompact(std::string_view text) {
    std::size_t pos = 0;
    auto literal = [&](std::string_view expected) {
        if (text.substr(pos, expected.size()) != expected) return false;
        pos += expected.size();
        return true;
    };
    PublishedBody out;
    std::string* const members[] = {&out.gistId,
                                    &out.login,
                                    &out.published.assertion,
                                    &out.published.attestation,
                                    &out.published.keyId,
                                    &out.published.summary};
    const std::string_view before[] = {
        R"({"gist_id":)",     R"(,"login":)",  R"(,"published":{"assertion":)",
        R"(,"attestation":)", R"(,"key_id":)", R"(,"summary":)"};
    for (std::size_t i = 0; i < std::size(members); ++i) {
        if (!literal(before[i])) return std::nullopt;
        auto value = plainString(text, pos);
        if (!value) return std::nullopt;
        *members[i] = std::move(*value);
    }
    if (!literal("}}") || pos != text.size()) return std::nullopt;
    return out;
}

}  // namespace

Result<PublishedBody> PublishedBody::parse(std::string_view text) {
    if (auto body = readCompact(text)) return std::move(*body);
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
