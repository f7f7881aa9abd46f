#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "attest/AssertionVerifier.h"
#include "history/History.h"
#include "platform/Result.h"
#include "usage/Record.h"

namespace quillmeter {

// Verified totals of ledger lines: for each line the assertion is checked against the attested
// public key and the app identifier, replays and duplicates are refused, and the record's four
// token counts are added per UTC day and model. A summary is never read back from disk; it is
// always rebuilt from the ledger.
//
// A line counts only if its assertion is valid, its counter is above that of every line
// counted before it, its message was not counted before, and it carries a usable HTTP date.
// Every other non-empty line increments `skipped`; empty lines change nothing. `lastCounter`
// and `seen` carry across calls of `add`, so adding a ledger in batches gives the same result
// as adding it at once.
//
// Encoding (`encoded()`), the bytes the signer signs: compact JSON with sorted keys at every
// level: {"days":{day:{model:usage}},"history":...,"records":n,"skipped":n,"v":1}, "history"
// only when present. The file "summary.json" that carries it is written by the signer.
//
// Pure logic: no I/O, no threads.
struct Summary {
    std::int64_t v = 1;
    std::int64_t records = 0;
    std::int64_t skipped = 0;
    History::Days days;  // "yyyy-MM-dd" (UTC) -> model -> summed usage
    std::optional<History> history;
    std::uint32_t lastCounter = 0;         // not encoded: counter of the last counted line
    std::unordered_set<std::string> seen;  // not encoded: msgIds that passed the counter test
    // Not encoded: the greatest counter of any line whose assertion is valid, counted or not.
    // The key has issued every counter up to it, so none of them may be issued again.
    std::uint32_t highestCounter = 0;

    // A ledger line as read: both members required strings, other members ignored.
    struct Entry {
        std::string record;
        std::string assertion;
        static std::optional<Entry> decode(std::string_view line);
    };

    Summary() = default;
    // The empty summary with all `ledgerLines` added.
    Summary(std::span<const std::string> ledgerLines, EVP_PKEY* publicKey, std::string_view appId);

    // Adds the lines in order. `publicKey` is the attested P-256 key, `appId` the app
    // identifier ("<team>.<bundle>"). Never fails: each non-empty line counts or is skipped.
    // Counts that would overflow stay at the largest (or smallest) 64-bit value.
    void add(std::span<const std::string> lines, EVP_PKEY* publicKey, std::string_view appId);
    void add(std::span<const std::string_view> lines, EVP_PKEY* publicKey, std::string_view appId);

    // The counter of `assertion` (base64, as in a ledger line) when it is a valid assertion of
    // `publicKey` over `signedBytes` for `appId`; none otherwise. For the summary file's
    // assertion, whose signed bytes are the summary text.
    static std::optional<std::uint32_t> assertedCounter(std::string_view signedBytes,
                                                        std::string_view assertion,
                                                        EVP_PKEY* publicKey,
                                                        std::string_view appId);

    // What became of one ledger line, in the order of the checks.
    enum class Line {
        counted,          // counted (from `check`: verified, to be counted)
        empty,            // an empty piece of the file: changes nothing
        notLedgerLine,    // not a JSON object with string "assertion" and "record"
        badAssertion,     // the assertion is not valid for the record (see `failure`)
        notRecord,        // the signed bytes do not read as a record
        negativeCount,    // a count below 0 (only earlier versions signed such records)
        counterNotAbove,  // its counter is not above that of the last counted line
        repeatedMessage,  // its message was counted before
        noDay,            // no date, or one that has no UTC day
    };

    // A line verified on its own, before the counter and message tests that depend on the
    // lines before it.
    struct Checked {
        Line verdict = Line::empty;
        AssertionVerifier::Failure failure = AssertionVerifier::Failure::none;
        std::uint32_t counter = 0;     // when the assertion is valid
        std::optional<Record> record;  // when the signed bytes read as a record
        Usage usage() const;           // the record's four counts (zero without a record)
    };

    // Verifies one line: decoding, assertion, record, counts. Pure; `add` is `count(check())`
    // for every line.
    static Checked check(std::string_view line, const AssertionVerifier& verifier);

    // Counts a checked line or skips it, and says which. Updates `highestCounter`, and for
    // a verified line the counter and message tests, `records`, `skipped` and `days`.
    Line count(const Checked& line);

    // The encoding read back: "days", "records", "skipped" and "v" required, "history"
    // optional; none for anything else. Says nothing about whether the bytes are canonical:
    // compare `encoded()` with them for that. Never throws.
    static std::optional<Summary> decode(std::string_view encoded);

    // The summary whose canonical encoding `encoded` is, or none when it is not exactly
    // that (it may still decode). The same summary as `decode`, without building JSON: the
    // bytes are read once, in the one order the encoding writes them, with printable ASCII
    // names and counts of 0 or more; anything else is left to `decode`. Never throws.
    static std::optional<Summary> decodeCanonical(std::string_view encoded);

    // The canonical encoding. Fails only as JSON encoding can.
    Result<std::string> encoded() const;

    // The UTC day ("yyyy-MM-dd") of an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT", the form
    // "EEE, dd MMM yyyy HH:mm:ss zzz"), or none when the text is not one. The zone may be
    // GMT, UTC, UT, a GMT offset ("GMT+02:00") or a US zone abbreviation (EST ... PDT); the
    // day never depends on the machine's time zone.
    static std::optional<std::string> utcDay(std::string_view date);
};

}  // namespace quillmeter
