#include "ledger/Verification.h"

#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "attest/AssertionVerifier.h"
#include "attest/AttestationObject.h"
#include "platform/Crypto.h"
#include "platform/TerminalText.h"
#include "platform/UTF8.h"

namespace quillmeter {
namespace {

std::string usageText(const Usage& u) {
    return "input " + std::to_string(u.inputTokens) + ", output " + std::to_string(u.outputTokens) +
           ", cache read " + std::to_string(u.cacheReadInputTokens) + ", cache write " +
           std::to_string(u.cacheCreationInputTokens);
}

const Usage* find(const History::Days& days, const std::string& day, const std::string& model) {
    auto d = days.find(day);
    if (d == days.end()) return nullptr;
    auto m = d->second.find(model);
    return m == d->second.end() ? nullptr : &m->second;
}

}  // namespace

void Verification::problem(std::string place, std::string text) {
    ++problemCount;
    if (problems.size() < kMaxProblems) problems.push_back({std::move(place), std::move(text)});
}

Verification Verification::run(const Input& input, std::string_view appId,
                               std::string_view attestationTag) {
    Verification v;
    const std::string& name = input.summaryName;
    if (!input.summary) {
        v.problem(name, input.summary.error().description);
        return v;
    }
    const SignedSummary& doc = *input.summary;
    v.keyId = doc.keyId;

    // 1. The attestation, and that the directory's own copies are the summary's.
    if (input.directory) {
        if (!input.attestationFile) {
            v.problem("attestation.b64", "missing or unreadable");
        } else if (*input.attestationFile != doc.attestation) {
            v.problem("attestation.b64", "not the attestation " + name + " carries");
        }
        if (!input.keyIdFile) {
            v.problem("key-id", "missing or unreadable");
        } else if (*input.keyIdFile != doc.keyId) {
            v.problem("key-id", "not the key identifier " + name + " carries");
        }
    }
    std::optional<PKey> key;
    std::string kind;
    std::optional<Crypto::Digest> known;
    if (input.attestations != nullptr) {
        known = AttestationCache::identify(doc.attestation, doc.keyId, appId, attestationTag);
        if (auto attested = input.attestations->find(*known)) {
            key = std::move(attested->key);
            kind = std::move(attested->kind);
        }
    }
    if (!key) {
        const std::int64_t before = v.problemCount;
        auto object = Crypto::fromBase64(doc.attestation);
        if (!object) {
            v.problem("attestation", "not base64");
        } else {
            for (std::string& p :
                 AttestationObject::problems(*object, appId, attestationTag, doc.keyId)) {
                v.problem("attestation", std::move(p));
            }
            if (auto point = AttestationObject::attestedKey(*object))
                key = Crypto::p256FromPoint(*point);
            kind = AttestationObject::kind(*object);
        }
        if (known && key && v.problemCount == before)
            input.attestations->remember(*known, key->get(), kind);
    }
    const bool attestationHolds = v.problemCount == 0;
    if (attestationHolds) v.keyKind = kind;
    if (kind.find("TPM") != std::string::npos) {
        v.checked.push_back(
            "attestation: format, the key's TPM attributes, key identifier, app identifier, "
            "the TPM's certification of the key and nonce");
    } else {
        v.checked.push_back(
            "attestation: format, certificate, key identifier, app identifier, self-signature "
            "and nonce");
    }
    if (!key) {
        v.notes.push_back("without an attested key no signature can be checked");
        return v;
    }

    // 2. The summary's own signature and encoding.
    AssertionVerifier verifier(key->get(), appId);
    auto asserted = verifier.check(doc.summary, doc.assertion);
    std::optional<Summary> decoded;
    if (!asserted.valid()) {
        v.problem(name, "the summary's assertion: " +
                            std::string(AssertionVerifier::describe(asserted.failure)));
    } else {
        v.summaryCounter = asserted.counter;
        // Nearly every summary is read directly; what that reader leaves is decoded through
        // JSON and encoded again to see whether it is canonical.
        decoded = Summary::decodeCanonical(doc.summary);
        if (!decoded) {
            decoded = Summary::decode(doc.summary);
            if (!decoded) {
                v.problem(name, "the signed summary does not read as a summary");
            } else if (auto canonical = decoded->encoded();
                       !canonical || *canonical != doc.summary) {
                v.problem(name, "the signed summary is not in its canonical form");
            }
        }
    }
    v.checked.push_back(name + ": signature" +
                        (v.summaryCounter ? " (counter " + std::to_string(*v.summaryCounter) + ")"
                                          : std::string()) +
                        " and encoding");

    // 3 and 4. The ledger and the totals.
    if (input.ledger) {
        v.checkLedger(input.ledger, key->get(), appId, decoded);
    } else {
        v.notes.push_back("the ledger was not available: the summary's totals were not recomputed");
    }

    // 5. The history.
    if (decoded && input.directory) {
        if (decoded->history != input.history) {
            v.problem("history",
                      "the summary's history is not the one history.json and "
                      "history-codex.json hold");
        }
        v.checked.push_back("history: the snapshot of history.json and history-codex.json");
    } else if (decoded && decoded->history) {
        v.notes.push_back(
            "the history comes from the agents' own files and cannot be recomputed here");
    }

    if (decoded && attestationHolds && asserted.valid()) v.summary = std::move(decoded);
    return v;
}

void Verification::checkLedger(const LineSource& ledger, EVP_PKEY* key, std::string_view appId,
                               const std::optional<Summary>& signedSummary) {
    ledgerAvailable = true;
    AssertionVerifier verifier(key, appId);
    Summary recomputed;
    std::uint32_t previous = 0;
    std::int64_t previousLine = 0;
    std::int64_t number = 0;
    bool afterSummary = false;
    std::string text;
    for (;;) {
        const auto more = ledger(text);
        if (!more) {
            // Nothing after an unreadable piece can be placed: the totals are not compared.
            problem(number == 0 ? std::string("ledger.jsonl")
                                : "ledger.jsonl:" + std::to_string(number + 1),
                    more.error().description + "; the ledger was not read further");
            return;
        }
        if (!*more) break;
        std::string_view piece = text;
        ++number;
        if (piece.empty()) continue;
        ++lines;
        const std::string place = "ledger.jsonl:" + std::to_string(number);
        std::string repaired;
        if (!UTF8::valid(piece)) {
            repaired = UTF8::repaired(piece);
            piece = repaired;
        }
        Summary::Checked line = Summary::check(piece, verifier);
        switch (line.verdict) {
            case Summary::Line::notLedgerLine:
                problem(place,
                        "not a ledger line (a JSON object with string \"assertion\" and "
                        "\"record\")");
                break;
            case Summary::Line::badAssertion:
                problem(place, std::string(AssertionVerifier::describe(line.failure)));
                break;
            case Summary::Line::notRecord:
                problem(place, "the signed bytes are not a record");
                break;
            default:
                break;
        }
        const bool signedLine = line.verdict != Summary::Line::notLedgerLine &&
                                line.verdict != Summary::Line::badAssertion;
        if (signedLine) {
            if (previousLine > 0 && line.counter <= previous) {
                problem(place, "counter " + std::to_string(line.counter) +
                                   " is not above counter " + std::to_string(previous) +
                                   " of line " + std::to_string(previousLine) +
                                   " (lines reordered or replayed, or a counter used twice)");
            }
            if (summaryCounter && line.counter == *summaryCounter) {
                problem(place, "counter " + std::to_string(line.counter) +
                                   " is the summary's own counter (a counter used twice)");
            }
            if (summaryCounter && line.counter > *summaryCounter) afterSummary = true;
            previous = line.counter;
            previousLine = number;
        }
        if (afterSummary) {
            ++later;
            continue;
        }
        if (recomputed.count(line) == Summary::Line::counted) {
            ++counted;
        } else {
            ++skipped;
        }
    }
    checked.push_back("ledger.jsonl: " + std::to_string(lines) +
                      " lines: signatures, records and increasing counters");
    if (later > 0) {
        notes.push_back(
            std::to_string(later) + " ledger lines were signed after the summary (counters above " +
            std::to_string(summaryCounter.value_or(0)) + "): checked, but not part of its totals");
    }
    if (!signedSummary) return;

    const Summary& s = *signedSummary;
    if (s.records != recomputed.records) {
        problem("totals", "the summary counts " + std::to_string(s.records) +
                              " records, the ledger " + std::to_string(recomputed.records));
    }
    if (s.skipped != recomputed.skipped) {
        problem("totals", "the summary skips " + std::to_string(s.skipped) + " lines, the ledger " +
                              std::to_string(recomputed.skipped));
    }
    std::set<std::pair<std::string, std::string>> keys;
    for (const History::Days* days : {&s.days, &std::as_const(recomputed.days)}) {
        for (const auto& [day, models] : *days) {
            for (const auto& entry : models) keys.insert({day, entry.first});
        }
    }
    for (const auto& [day, model] : keys) {
        const Usage* claimed = find(s.days, day, model);
        const Usage* actual = find(recomputed.days, day, model);
        Usage zero;
        if ((claimed ? *claimed : zero) == (actual ? *actual : zero)) continue;
        problem("totals", day + " " + model + ": the summary says " +
                              (claimed ? usageText(*claimed) : "nothing") +
                              "; the ledger adds up to " +
                              (actual ? usageText(*actual) : "nothing"));
    }
    checked.push_back("totals: records, skipped lines and " + std::to_string(keys.size()) +
                      " day and model totals recomputed from the ledger");
}

std::string Verification::text() const {
    std::string out;
    out += "Checked:\n";
    // Places and texts name files, days and models from outside: every item is escaped, so
    // none can forge a line of this report or its verdict.
    for (const auto& c : checked) out += "  " + TerminalText::escaped(c) + "\n";
    if (ledgerAvailable) {
        out += "Ledger: " + std::to_string(lines) + " lines, " + std::to_string(counted) +
               " counted, " + std::to_string(skipped) + " skipped";
        if (later > 0) out += ", " + std::to_string(later) + " after the summary";
        out += "\n";
    }
    for (const auto& n : notes) out += "Note: " + TerminalText::escaped(n) + "\n";
    if (!keyKind.empty()) out += "Device key: " + TerminalText::escaped(keyKind) + "\n";
    if (problemCount > 0) {
        out += "Problems (" + std::to_string(problemCount) + "):\n";
        for (const auto& p : problems) {
            out +=
                "  " + TerminalText::escaped(p.place) + ": " + TerminalText::escaped(p.text) + "\n";
        }
        if (problemCount > static_cast<std::int64_t>(problems.size())) {
            out += "  … and " +
                   std::to_string(problemCount - static_cast<std::int64_t>(problems.size())) +
                   " more\n";
        }
        out += "Result: NOT VERIFIED\n";
    } else {
        out += "Result: verified\n";
    }
    return out;
}

nlohmann::json Verification::toJSON() const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& p : problems) list.push_back({{"place", p.place}, {"text", p.text}});
    nlohmann::json out = {
        {"ok", ok()},
        {"checked", checked},
        {"notes", notes},
        {"problems", std::move(list)},
        {"problem_count", problemCount},
        {"key_id", keyId},
        {"ledger_available", ledgerAvailable},
    };
    if (ledgerAvailable) {
        out["ledger"] = {
            {"lines", lines}, {"counted", counted}, {"skipped", skipped}, {"after_summary", later}};
    }
    if (summaryCounter) out["summary_counter"] = *summaryCounter;
    if (!keyKind.empty()) out["key_kind"] = keyKind;
    return out;
}

}  // namespace quillmeter
