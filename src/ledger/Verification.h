#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/History.h"
#include "ledger/AttestationCache.h"
#include "ledger/SignedSummary.h"
#include "ledger/Summary.h"
#include "platform/Result.h"

namespace quillmeter {

// The offline check of a signed summary and, when given, of the ledger it was made from. The
// inputs are the files' contents, the ledger's handed over a line at a time; this type opens
// nothing itself and writes nothing.
//
// The walk, in order:
//   1. The attestation (AttestationObject::problems): for a software key its format, leaf
//      certificate with a P-256 key, key identifier = SHA-256 of the point, authenticator data
//      (app identifier hash, credential id), the certificate's self-signature and nonce; for a
//      TPM key the key's attributes and the TPM's certification of it. In a data directory
//      "attestation.b64" and "key-id" must be those the summary carries.
//   2. The summary's assertion over its encoding, under the attested key; its counter is
//      noted. The encoding must decode and be canonical.
//   3. Every ledger line: a ledger line whose assertion is valid for its record and whose
//      record reads; counters strictly increasing from line to line, none equal to the
//      summary's.
//   4. The totals: the ledger counted as the signer counts it (Summary::count, saturating)
//      must give the summary's records, skipped and per-day, per-model usage. Only the lines
//      before the first one signed after the summary (a counter above the summary's) take
//      part: the signer writes the summary after appending, so later lines are newer counts.
//   5. The history: when the history files are given, the snapshot made from them must be
//      the summary's "history".
// Lines are numbered from 1, counting every piece between line feeds, empty ones included,
// as an editor numbers them.
class Verification {
  public:
    // The ledger, a line at a time: each call gives the next line (without its line feed) and
    // true, false after the last, or fails (a file that cannot be read, a line longer than a
    // ledger line can be), which ends the walk of the ledger (see LineReader).
    using LineSource = std::function<Result<bool>(std::string& line)>;

    struct Input {
        // The signed summary, or why it could not be read.
        Result<SignedSummary> summary = fail("no summary");
        std::string summaryName = "summary.json";  // how problems name it
        // From a data directory: the texts of "attestation.b64" and "key-id" (none when
        // missing), the ledger's bytes, and the history snapshot made from the history files.
        bool directory = false;
        std::optional<std::string> attestationFile;
        std::optional<std::string> keyIdFile;
        LineSource ledger;               // empty: no ledger to check
        std::optional<History> history;  // with `directory`: none when there is none
        // Attestations found sound by earlier runs (none: each run checks its own). A run
        // whose attestation is found there takes the key kept with it; a run that finds its
        // attestation sound leaves it there.
        AttestationCache* attestations = nullptr;
    };

    struct Problem {
        std::string place;  // "summary.json", "attestation", "ledger.jsonl:12", "totals", ...
        std::string text;
    };

    // Problems beyond this many are counted but not listed.
    static constexpr std::size_t kMaxProblems = 20;

    // Runs the walk. `appId` is "<team>.<bundle>", `attestationTag` the build's tag.
    static Verification run(const Input& input, std::string_view appId,
                            std::string_view attestationTag);

    bool ok() const { return problemCount == 0; }

    std::vector<std::string> checked;  // what was checked, one line each
    std::vector<std::string> notes;    // facts that are not problems
    std::vector<Problem> problems;     // the first kMaxProblems problems, in order found
    std::int64_t problemCount = 0;
    bool ledgerAvailable = false;
    std::int64_t lines = 0;    // non-empty ledger lines
    std::int64_t counted = 0;  // lines the totals count
    std::int64_t skipped = 0;  // lines the totals skip
    std::int64_t later = 0;    // lines signed after the summary
    std::optional<std::uint32_t> summaryCounter;
    // The decoded summary, present only when its signature holds under a consistent
    // attestation: what a report may rely on.
    std::optional<Summary> summary;
    std::string keyId;
    // What the attestation proves of the key, when it holds: "hardware key (TPM), vouched for
    // by <issuer>", "hardware key (TPM), not yet vouched for" or "software key: proves
    // possession only".
    std::string keyKind;

    // The report for a terminal: what was checked, the problems, the verdict.
    std::string text() const;
    // The same as one JSON object.
    nlohmann::json toJSON() const;

  private:
    void problem(std::string place, std::string text);
    void checkLedger(const LineSource& ledger, EVP_PKEY* key, std::string_view appId,
                     const std::optional<Summary>& signedSummary);
};

}  // namespace quillmeter
