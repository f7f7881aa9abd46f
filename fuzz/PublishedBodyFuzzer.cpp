// Feeds arbitrary bytes to the readers of a published body and of a summary document, and
// whatever they accept to the verification walk without a ledger (attestation, certificate,
// CBOR, assertion and summary decoding, all on hostile input); must never throw or crash, and
// the walk may only hand out a summary when it found no problem.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ledger/PublishedBody.h"
#include "ledger/SignedSummary.h"
#include "ledger/Verification.h"
#include "platform/JSON.h"

namespace {

constexpr char kAppId[] = "QUILLMETER.org.quillmeter.Quillmeter";
constexpr char kTag[] = "quillmeter-attest:";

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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto body = quillmeter::PublishedBody::parse(bytes)) walk(body->published);
    if (auto summary = quillmeter::SignedSummary::parse(bytes)) walk(*summary);
    (void)quillmeter::PublishedBody::looksLikeOne(bytes);
    return 0;
}
