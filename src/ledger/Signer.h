#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "attest/AttestationService.h"
#include "ledger/SignerError.h"
#include "ledger/Summary.h"
#include "platform/Crypto.h"
#include "platform/Directories.h"
#include "platform/Result.h"
#include "platform/SerialQueue.h"
#include "platform/Settings.h"

namespace quillmeter {

// The single owner of the device key and of everything signed with it. Once per installation
// it has the attestation service make and attest the key; from then on it signs every usage
// record as it arrives, appends record and assertion as one line to "ledger.jsonl", and keeps
// the signed "summary.json" current. It is the only writer of the ledger, "key-id",
// "attestation.b64" and the summary file.
//
// Executor. Every operation runs on the signer's serial queue ("quillmeter.signer", a thread
// of its own that the program owns and lends to the signer); all fields are confined to it. The
// public calls may be made from any thread and return at once; each reports through a completion
// that runs ON THE SIGNER'S QUEUE, with errors as values. A caller that needs the outcome on its
// own executor posts the completion there (the relay: `relay.post(...)`; the Qt main thread: a
// queued invocation). Completions must be quick and must not call back into the signer
// synchronously; calling its asynchronous operations from them is fine.
//
// Ordering. Lines are signed and written strictly in the order in which `append` was called
// (FIFO of the queue). An append counts as accepted when `append` is called; after signing its
// own record, an append writes the summary only if no later append has been accepted
// meanwhile, so a burst of records costs one assertion per record plus one summary write
// after the burst's last line. Every caller learns the outcome of its own record.
//
// Files, in the data directory:
//   "key-id"           the key identifier as the service gave it (UTF-8, no line end)
//   "attestation.b64"  the attestation object in standard padded base64 (no line end)
//   "ledger.jsonl"     one line per record: {"assertion":"<base64>","record":"<record JSON>"},
//                      compact, keys sorted, ending in one line feed; only ever appended to
//   "summary.json"     {"assertion","attestation","key_id","summary"}, pretty, keys sorted,
//                      where "summary" is Summary::encoded() with the history snapshot and
//                      "assertion" is over SHA-256 of exactly that text
// plus the history files of HistoryImport ("history.json", "history-codex.json").
//
// Counter: before its first assertion the signer raises the key's counter (through the
// service, durably) to at least the greatest counter among the ledger's valid lines and the
// assertion of "summary.json", and logs when it had to. A counter file deleted or restored
// from an older copy would otherwise issue counters already used, and the summary would skip
// those correctly signed records as replays.
//
// Unwritten records: a record is signed, then its line is appended. When the append fails,
// the line is kept in memory (at most kMaxWaiting, in signing order) and appended before the
// next record's line, or by a retry on the queue after kRetryDelay, whichever comes first.
// The ledger therefore keeps its order, and counters still grow line by line. The failure
// names the ledger. Lines still waiting when the process ends are lost.
//
// Durability: the attestation service stores each assertion counter durably before returning
// it; ledger lines are written with one write() each, so a killed process leaves at most one
// partial last line, which the next append repairs by starting on a fresh line.
//
// A full queue: at most `queueLimit` appends wait in memory for the key (a TPM chip signs a
// few times per second). Past that, and until every record kept there is signed, a record is
// appended to "pending.jsonl" in the data directory (one JSON string per line, one write()
// each) and its completion runs at once, on the caller's thread, with the outcome of that
// write; the caller never waits for the key. The queue then signs the file's records in
// order, a batch at a time (a summary after each batch), and removes the file when it has
// signed its last line. A file left by a crash or a quit is signed after the next start;
// records that were signed just before the crash are then signed again, and the summary
// counts each message once.
class Signer {
  public:
    using Completion = std::function<void(Result<void>)>;

    // `dirs.data` is the data directory, `dirs.home` the home whose agents' files the history
    // imports read. `settings` gives the team and bundle identifiers (the app identifier) and
    // the attestation tag. Touches no file and no service.
    // `queue` must outlive the signer.
    Signer(SerialQueue& queue, const Directories& dirs, const Settings& settings,
           std::shared_ptr<AttestationService> service, std::size_t queueLimit = kQueueLimit);
    // Waits for the work already queued, so that none of it finds the signer gone. Must not
    // be called on the queue.
    ~Signer();
    Signer(const Signer&) = delete;
    Signer& operator=(const Signer&) = delete;

    // Prepares the data directory, counts the ledger's lines, reads "key-id" (or creates and
    // attests a key: fails with SignerError::unsupported when the service is unsupported, or
    // with the service's error), runs the one-time history imports and writes the first
    // summary (whose failure fails `start`). Call once, before any append.
    void start(Completion done);

    // Signs `record` (the bytes of Record::encoded()), appends its ledger line and, when it
    // is the last accepted append, writes the summary. Fails with SignerError::notStarted
    // before a successful start, with the service's error, a ledger error (the record then
    // waits to be written, see above), or the summary write's error; when both the record
    // and the summary fail, the record's error, and the summary's is logged. Nothing is
    // written to the ledger when signing fails. `done` may be empty. When the queue is full
    // (see "A full queue") the record goes to "pending.jsonl" instead, and `done` runs at once,
    // on the calling thread, with the outcome of that write.
    void append(std::string record, Completion done = {});

    // What the status displays show, from memory: the ledger is never read for it, so its cost
    // does not grow with the ledger.
    struct Snapshot {
        // The number of non-empty lines of the ledger: counted by `start`, then one more per
        // appended line.
        std::int64_t records = 0;
        // Signed records waiting to be written to the ledger.
        std::size_t waiting = 0;
        // The verified totals per UTC day and model from the day asked for on, as the summary
        // last written has them: the ledger's and the imported history's days added.
        History::Days days;

        friend bool operator==(const Snapshot&, const Snapshot&) = default;
    };

    // The snapshot with the days from `since` ("yyyy-MM-dd") on.
    void snapshot(std::string since, std::function<void(Snapshot)> done);

    // Runs on the queue whenever the counts a snapshot gives may have changed (a summary was
    // written, or tried), so that a display can take a snapshot at once instead of at its
    // next poll. Set before `start`.
    void onCountsChanged(std::function<void()> observer) { countsChanged_ = std::move(observer); }

    // How many signed records wait to be written to the ledger because appending failed
    // (disk full, descriptors exhausted, a read-only file). Safe from any thread.
    std::size_t countsWaiting() const { return unwrittenCount_.load(); }

    // At most this many records wait; while that many do, a new record is refused unsigned.
    static constexpr std::size_t kMaxWaiting = 10000;
    // How long after a failed append the waiting records are tried again, when no append
    // comes first.
    static constexpr std::chrono::seconds kRetryDelay{5};
    // Appends that wait in memory for the key, at most (see "A full queue"): at a real chip's
    // 200 ms per signature, an orderly quit waits some 20 seconds for them.
    static constexpr std::size_t kQueueLimit = 100;
    // Records of "pending.jsonl" signed between two summaries.
    static constexpr std::size_t kPendingBatch = 64;

    // The queue every signer operation runs on.
    SerialQueue& queue() { return queue_; }

  private:
    // Internal operations; each runs on the queue.
    void importCodexHistoryOnce();
    std::optional<History> frozenHistory();
    void importHistoryOnce();
    Result<void> runStart();
    Result<void> createKey();
    Result<void> sign(const std::string& record);
    Result<void> appendLine(const std::string& line);
    Result<void> writeUnwritten();
    void scheduleRetry();
    // Writes the summary, then tells the counts' observer.
    Result<void> writeSummary();
    Result<void> writeSummaryFile();
    struct Attested {
        std::string text;  // "attestation.b64" as read
        PKey publicKey;
    };
    Result<Attested> attested();
    void refreshSummary(EVP_PKEY* publicKey);
    Result<void> raiseCounterOnce(EVP_PKEY* publicKey);
    std::filesystem::path ensureLedger();
    // Appends `record` to "pending.jsonl"; caller's thread, under `pendingMutex_`.
    Result<void> keepPending(const std::string& record);
    // Signs the next batch of "pending.jsonl" and posts itself again until the file is done.
    void drainPending();
    void postDrain();

    const std::filesystem::path dir_;
    const std::filesystem::path home_;
    const std::filesystem::path keyIdFile_;
    const std::filesystem::path attestationFile_;
    const std::filesystem::path ledgerFile_;
    const std::filesystem::path summaryFile_;
    const std::filesystem::path pendingFile_;
    const std::size_t queueLimit_;
    const std::string appId_;
    const std::string attestationTag_;
    const std::shared_ptr<AttestationService> service_;

    std::optional<std::string> keyId_;
    std::int64_t recordCount_ = 0;
    // Appends accepted and not yet finished. Raised by the caller of `append` (that is when
    // an append counts as accepted), lowered on the queue.
    std::atomic<int> waiting_{0};
    // The summary of the ledger as far as it was brought up to date; never with history.
    std::optional<Summary> summary_;
    // The history snapshot of the summary last written.
    std::optional<History> history_;
    // Lines written since `summary_` was last brought up to date.
    std::vector<std::string> unsummarized_;
    // The size of the ledger that `summary_` plus `unsummarized_` account for.
    std::int64_t ledgerBytes_ = 0;
    // Whether the key's counter has been raised above every counter in the files.
    bool counterChecked_ = false;
    // Signed lines not yet in the ledger, oldest first, and their number for other threads.
    std::deque<std::string> unwritten_;
    std::atomic<std::size_t> unwrittenCount_{0};
    bool retryScheduled_ = false;
    // Whether new records go to "pending.jsonl" (from the moment the queue was full until the
    // file is signed to its end); guarded by `pendingMutex_`, as are the file's appends and
    // its removal.
    std::mutex pendingMutex_;
    bool spilling_ = false;
    // How far the queue has signed "pending.jsonl" (queue only).
    std::uint64_t pendingRead_ = 0;
    // Dropped (on the queue) when the signer goes, so that a retry still pending does nothing.
    std::function<void()> countsChanged_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    SerialQueue& queue_;
};

}  // namespace quillmeter
