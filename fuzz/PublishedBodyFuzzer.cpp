// Feeds arbitrary bytes to the readers of a published body and of a summary document, and
// whatever they accept to the verification walk without a ledger (attestation, certificate,
// CBOR, assertion and summary decoding, all on hostile input); must never throw or crash, and
// the walk may only hand out a summary when it found no problem. A body read at all must be
// the one the JSON parser reads.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "FuzzInput.h"
#include "ledger/PublishedBody.h"
#include "ledger/SignedSummary.h"
#include "ledger/Verification.h"
#include "platform/JSON.h"

namespace quillmeter::fuzz::published_body {

namespace {

constexpr char kAppId[] = "QUILLMETER.org.quillmeter.Quillmeter";
constexpr char kTag[] = "quillmeter-attest:";

void sameAsJSON(std::string_view bytes, const quillmeter::PublishedBody& body) {
    auto doc = quillmeter::JSON::parse(bytes);
    if (!doc || !doc->is_object()) std::abort();
    const nlohmann::json* published = quillmeter::JSON::member(*doc, "published");
    const std::string* login = quillmeter::JSON::string(*doc, "login");
    const std::string* gist = quillmeter::JSON::string(*doc, "gist_id");
    auto summary = published ? quillmeter::SignedSummary::fromJSON(*published)
                             : quillmeter::Result<quillmeter::SignedSummary>(
                                   quillmeter::fail("no member \"published\""));
    if (login == nullptr || gist == nullptr || !summary || *login != body.login ||
        *gist != body.gistId || summary->assertion != body.published.assertion ||
        summary->attestation != body.published.attestation ||
        summary->keyId != body.published.keyId || summary->summary != body.published.summary) {
        std::abort();
    }
}

void walk(const quillmeter::SignedSummary& summary) {
    quillmeter::Verification::Input input;
    input.summary = summary;
    auto result = quillmeter::Verification::run(input, kAppId, kTag);
    if (result.summary && !result.ok()) std::abort();
    if (result.problems.size() > quillmeter::Verification::kMaxProblems) std::abort();
    (void)result.text();
    if (!quillmeter::JSON::compact(result.toJSON())) std::abort();
}

}  // namespace

QUILLMETER_FUZZ_TARGET(PublishedBody) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto body = quillmeter::PublishedBody::parse(bytes)) {
        sameAsJSON(bytes, *body);
        walk(body->published);
    }
    if (auto summary = quillmeter::SignedSummary::parse(bytes)) walk(*summary);
    (void)quillmeter::PublishedBody::looksLikeOne(bytes);
    return 0;
}

}  // namespace quillmeter::fuzz::published_body
