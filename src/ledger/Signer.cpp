#include "ledger/Signer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

#include "attest/AttestationObject.h"
#include "history/HistoryImport.h"
#include "platform/Crypto.h"
#include "platform/Files.h"
#include "platform/JSON.h"
#include "platform/Log.h"
#include "platform/UTF8.h"

namespace quillmeter {
namespace {

Error fileError(const std::filesystem::path& path, int err) {
    return fail(path.string() + ": " + std::strerror(err));
}

// The non-empty pieces of `bytes` between line feeds.
template <typename Visit>
void forEachLine(std::string_view bytes, Visit visit) {
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos) end = bytes.size();
        if (end > start) visit(bytes.substr(start, end - start));
        start = end + 1;
    }
}

// Appends `line` and a line feed to `path` in a single write, and gives the bytes written. A
// last line without its line feed (an interrupted write) gets one first, so the new line never
// runs on from a partial one. `create` makes a missing file (0644).
Result<std::size_t> appendOneLine(const std::filesystem::path& path, std::string_view line,
                                  bool create) {
    // O_APPEND: every write lands at the end of the file as one piece.
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
    if (fd < 0) return fileError(path, errno);
    struct Closer {
        int fd;
        // The write's own result decides the append; close has nothing to add to it.
        ~Closer() { (void)::close(fd); }
    } closer{fd};

    off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) return fileError(path, errno);
    std::string bytes;
    if (end > 0) {
        char last = 0;
        ssize_t n = 0;
        do {
            n = ::pread(fd, &last, 1, end - 1);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return fileError(path, errno);
        if (n == 0 || last != '\n') bytes.push_back('\n');
    }
    bytes += line;
    bytes.push_back('\n');

    ssize_t written = 0;
    do {
        written = ::write(fd, bytes.data(), bytes.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) return fileError(path, errno);
    // Part of the line may have reached the file: the whole line is written again later, on a
    // line of its own.
    if (static_cast<size_t>(written) != bytes.size()) return fail(path.string() + ": short write");
    return bytes.size();
}

}  // namespace

Signer::Signer(SerialQueue& queue, const Directories& dirs, const Settings& settings,
               std::shared_ptr<AttestationService> service, std::size_t queueLimit)
    : dir_(dirs.data),
      home_(dirs.home),
      keyIdFile_(dir_ / "key-id"),
      attestationFile_(dir_ / "attestation.b64"),
      ledgerFile_(dir_ / "ledger.jsonl"),
      summaryFile_(dir_ / "summary.json"),
      pendingFile_(dir_ / "pending.jsonl"),
      queueLimit_(queueLimit),
      appId_(settings.appIdentifier()),
      attestationTag_(settings.attestationTag),
      service_(std::move(service)),
      queue_(queue) {}

Signer::~Signer() {
    queue_.sync([this] { alive_.reset(); });
}

// --- public operations: each posts its work to the queue ---

void Signer::start(Completion done) {
    queue_.post([this, done = std::move(done)] {
        Result<void> outcome = runStart();
        if (done) done(outcome);
    });
}

void Signer::append(std::string record, Completion done) {
    std::unique_lock lock(pendingMutex_);
    if (spilling_ || waiting_.load() >= static_cast<int>(queueLimit_)) {
        Result<void> kept = keepPending(record);
        if (kept && !spilling_) {
            spilling_ = true;
            // Behind every append accepted before: the file's records are signed after them.
            postDrain();
        }
        lock.unlock();
        if (!kept) kept = fail(kept.error().description + "; this count is dropped");
        if (done) done(kept);
        return;
    }
    waiting_.fetch_add(1);
    // Posted under the lock, so that no record kept in the file can overtake it.
    queue_.post([this, record = std::move(record), done = std::move(done)] {
        Result<void> outcome = sign(record);
        // Only the last accepted append of a burst writes the summary, even when its own
        // signing failed. The record's failure is the one reported: a full disk fails both,
        // and it is the ledger whose lines wait. A different summary failure beside it is
        // logged here, so that neither file goes unnamed.
        if (waiting_.load() == 1) {
            Result<void> summary = writeSummary();
            if (outcome && !summary) {
                outcome = summary;
            } else if (!summary && summary.error().description != outcome.error().description) {
                Log::line("quillmeter sign: " + summary.error().description);
            }
        }
        waiting_.fetch_sub(1);
        if (done) done(outcome);
    });
}

Result<void> Signer::keepPending(const std::string& record) {
    auto line = JSON::compact(nlohmann::json(record));
    if (!line) return fail("record is not UTF-8 text");
    // A line a crash cut short stays a line of its own, which the queue skips.
    auto written = appendOneLine(pendingFile_, *line, true);
    if (!written) return written.error();
    return {};
}

void Signer::postDrain() {
    std::weak_ptr<bool> alive = alive_;
    queue_.post([this, alive] {
        if (alive.lock()) drainPending();
    });
}

void Signer::drainPending() {
    constexpr std::size_t kChunk = 1 << 20;
    std::string chunk;
    std::uint64_t size = 0;
    {
        int fd = ::open(pendingFile_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
            chunk.resize(static_cast<std::size_t>(
                std::min<std::uint64_t>(kChunk, size > pendingRead_ ? size - pendingRead_ : 0)));
            ssize_t n = chunk.empty() ? 0
                                      : ::pread(fd, chunk.data(), chunk.size(),
                                                static_cast<off_t>(pendingRead_));
            chunk.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            ::close(fd);
        }
    }
    std::size_t used = 0;
    std::size_t records = 0;
    while (records < kPendingBatch) {
        const std::size_t end = chunk.find('\n', used);
        if (end == std::string::npos) break;
        std::string_view line(chunk.data() + used, end - used);
        used = end + 1;
        if (line.empty()) continue;
        auto doc = JSON::parse(line);
        if (!doc || !doc->is_string()) {
            Log::line("quillmeter sign: " + pendingFile_.string() +
                      ": a line that holds no record is skipped");
            continue;
        }
        ++records;
        auto signedLine = sign(doc->get<std::string>());
        if (!signedLine) Log::line("quillmeter sign: " + signedLine.error().description);
    }
    // A line longer than any record, which no read of a chunk would end: skipped whole.
    if (used == 0 && chunk.size() == kChunk) used = chunk.size();
    pendingRead_ += used;
    if (records > 0) {
        auto summary = writeSummary();
        if (!summary) Log::line("quillmeter sign: " + summary.error().description);
    }

    std::lock_guard lock(pendingMutex_);
    struct stat st {};
    const std::uint64_t now = ::stat(pendingFile_.c_str(), &st) == 0 ? st.st_size : 0;
    // Done when everything is signed, or when what is left is the tail of a line a crash cut
    // short (all of it was read, none of it ends, and nothing was appended since).
    const bool brokenTail = used == 0 && now == size && pendingRead_ + chunk.size() == size;
    if (pendingRead_ >= now || brokenTail) {
        if (::unlink(pendingFile_.c_str()) != 0 && errno != ENOENT) {
            Log::line("quillmeter sign: " + fileError(pendingFile_, errno).description);
        }
        pendingRead_ = 0;
        spilling_ = false;
        return;
    }
    postDrain();
}

void Signer::snapshot(std::string since, std::function<void(Snapshot)> done) {
    queue_.post([this, since = std::move(since), done = std::move(done)] {
        Snapshot out;
        out.records = recordCount_;
        out.waiting = unwritten_.size();
        auto add = [&](const History::Days& days) {
            for (auto d = days.lower_bound(since); d != days.end(); ++d) {
                for (const auto& [model, usage] : d->second) out.days[d->first][model].add(usage);
            }
        };
        if (summary_) add(summary_->days);
        if (history_) add(history_->days);
        done(std::move(out));
    });
}

// --- internal operations, on the queue ---

void Signer::importCodexHistoryOnce() {
    HistoryImport::importCodexHistoryOnce(dir_, home_);
}

std::optional<History> Signer::frozenHistory() {
    return HistoryImport::frozenHistory(dir_);
}

void Signer::importHistoryOnce() {
    HistoryImport::importHistoryOnce(dir_, home_);
}

Result<void> Signer::runStart() {
    auto made = Files::createDirectories(dir_);
    if (!made) return made;

    recordCount_ = 0;
    if (auto ledger = Files::read(ledgerFile_)) {
        forEachLine(*ledger, [&](std::string_view) { ++recordCount_; });
    }

    // The identifier is taken exactly as stored: a line feed added by hand becomes part of it
    // (and every assertion then fails), as it would for any other edit.
    auto stored = Files::read(keyIdFile_);
    if (stored && UTF8::valid(*stored)) {
        keyId_ = std::move(*stored);
    } else {
        auto created = createKey();
        if (!created) return created;
    }

    importHistoryOnce();
    importCodexHistoryOnce();
    auto summary = writeSummary();
    // Records kept in "pending.jsonl" before a crash or a quit are signed now.
    struct stat st {};
    if (::stat(pendingFile_.c_str(), &st) == 0) {
        std::lock_guard lock(pendingMutex_);
        if (!spilling_) {
            spilling_ = true;
            postDrain();
        }
    }
    return summary;
}

Result<void> Signer::createKey() {
    if (!service_->isSupported()) return error(SignerError::unsupported);
    auto keyId = service_->generateKey();
    if (!keyId) return keyId.error();
    std::string clientDataHash = Crypto::sha256Bytes(attestationTag_ + *keyId);
    auto attestation = service_->attestKey(*keyId, clientDataHash);
    if (!attestation) return attestation.error();
    // "key-id" goes last: a key whose identifier was never stored is simply abandoned, and the
    // next start makes a new one.
    auto written = Files::replace(attestationFile_, Crypto::base64(*attestation));
    if (!written) return written;
    written = Files::replace(keyIdFile_, *keyId);
    if (!written) return written;
    keyId_ = std::move(*keyId);
    return {};
}

std::filesystem::path Signer::ensureLedger() {
    struct stat st {};
    if (::stat(ledgerFile_.c_str(), &st) != 0) {
        int fd = ::open(ledgerFile_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
    }
    return ledgerFile_;
}

Result<void> Signer::sign(const std::string& record) {
    if (!keyId_) return error(SignerError::notStarted);
    // A record that is not UTF-8 text cannot stand in a JSON line as the bytes that were
    // signed; refuse it before an assertion counter is spent on it.
    if (!UTF8::valid(record)) return fail("record is not UTF-8 text");
    // Full: the waiting lines are tried first; if they still cannot go, this record is
    // refused before a counter is spent on it.
    if (unwritten_.size() >= kMaxWaiting) {
        auto written = writeUnwritten();
        if (!written) return fail(written.error().description + "; this count is dropped");
    }

    // Normally start has done this already; it may have failed after the key was read.
    if (!counterChecked_) {
        auto key = attested();
        if (!key) return key.error();
        refreshSummary(key->publicKey.get());
        auto raised = raiseCounterOnce(key->publicKey.get());
        if (!raised) return raised;
    }

    auto assertion = service_->generateAssertion(*keyId_, Crypto::sha256Bytes(record));
    if (!assertion) return assertion.error();
    auto line = JSON::compact(
        nlohmann::json{{"assertion", Crypto::base64(*assertion)}, {"record", record}});
    if (!line) return line.error();

    unwritten_.push_back(std::move(*line));
    unwrittenCount_.store(unwritten_.size());
    return writeUnwritten();
}

// Appends the waiting lines in order, stopping at the first failure; the failure names the
// ledger and says how many wait.
Result<void> Signer::writeUnwritten() {
    while (!unwritten_.empty()) {
        Result<void> appended = appendLine(unwritten_.front());
        if (!appended) {
            scheduleRetry();
            return fail(appended.error().description + "; " + std::to_string(unwritten_.size()) +
                        (unwritten_.size() == 1 ? " count waits" : " counts wait") +
                        " to be written");
        }
        unsummarized_.push_back(std::move(unwritten_.front()));
        unwritten_.pop_front();
        unwrittenCount_.store(unwritten_.size());
    }
    return {};
}

void Signer::scheduleRetry() {
    if (retryScheduled_) return;
    retryScheduled_ = true;
    std::weak_ptr<bool> alive = alive_;
    queue_.after(kRetryDelay, [this, alive] {
        if (!alive.lock()) return;
        retryScheduled_ = false;
        if (unwritten_.empty()) return;
        // An append on its way writes the waiting lines itself, unless its signing fails
        // first: the retry stays scheduled until no append is pending.
        if (waiting_.load() > 0) return scheduleRetry();
        std::size_t before = unwritten_.size();
        Result<void> written = writeUnwritten();
        if (unwritten_.size() == before) return;  // still failing; retried again
        Log::line("quillmeter sign: " + std::to_string(before - unwritten_.size()) +
                  " waiting counts written to " + ledgerFile_.string());
        Result<void> summary = writeSummary();
        if (!summary) Log::line("quillmeter sign: " + summary.error().description);
        if (!written) Log::line("quillmeter sign: " + written.error().description);
    });
}

// One line (without its line feed) at the end of the ledger, in a single write.
Result<void> Signer::appendLine(const std::string& line) {
    // After a short write the sizes differ, so the next summary write rebuilds from the file.
    auto written = appendOneLine(ensureLedger(), line, false);
    if (!written) return written.error();
    ledgerBytes_ += static_cast<std::int64_t>(*written);
    ++recordCount_;
    return {};
}

Result<Signer::Attested> Signer::attested() {
    auto attestationText = Files::read(attestationFile_);
    if (!attestationText) return attestationText.error();
    auto attestation = Crypto::fromBase64(*attestationText);
    if (!attestation) return error(SignerError::badAttestation);
    auto point = AttestationObject::attestedKey(*attestation);
    if (!point) return error(SignerError::badAttestation);
    auto publicKey = Crypto::p256FromPoint(*point);
    if (!publicKey) return fail("attested key is not a valid P-256 public key");
    return Attested{std::move(*attestationText), std::move(*publicKey)};
}

void Signer::refreshSummary(EVP_PKEY* publicKey) {
    struct stat st {};
    std::int64_t size = ::stat(ledgerFile_.c_str(), &st) == 0 ? st.st_size : 0;
    if (summary_ && ledgerBytes_ == size) {
        summary_->add(unsummarized_, publicKey, appId_);
    } else {
        // Someone else changed the ledger (or this is the first summary of the process):
        // verify the whole file again.
        auto content = Files::read(ledgerFile_);
        std::string bytes = content ? std::move(*content) : std::string();
        summary_.emplace();
        if (UTF8::valid(bytes)) {
            std::vector<std::string_view> lines;
            forEachLine(bytes, [&](std::string_view l) { lines.push_back(l); });
            summary_->add(lines, publicKey, appId_);
        } else {
            std::vector<std::string> lines;
            forEachLine(bytes, [&](std::string_view l) { lines.push_back(UTF8::repaired(l)); });
            summary_->add(lines, publicKey, appId_);
        }
        ledgerBytes_ = static_cast<std::int64_t>(bytes.size());
    }
    unsummarized_.clear();
}

// Runs once, with `summary_` just brought up to date from the whole ledger. Only valid
// assertions of this key count: a forged line cannot push the counter to its end.
Result<void> Signer::raiseCounterOnce(EVP_PKEY* publicKey) {
    if (counterChecked_) return {};
    std::uint32_t highest = summary_ ? summary_->highestCounter : 0;
    if (auto text = Files::read(summaryFile_)) {
        auto doc = JSON::parse(*text);
        const nlohmann::json* summary = doc ? JSON::member(*doc, "summary") : nullptr;
        const nlohmann::json* assertion = doc ? JSON::member(*doc, "assertion") : nullptr;
        if (summary != nullptr && summary->is_string() && assertion != nullptr &&
            assertion->is_string()) {
            auto counter = Summary::assertedCounter(summary->get_ref<const std::string&>(),
                                                    assertion->get_ref<const std::string&>(),
                                                    publicKey, appId_);
            if (counter) highest = std::max(highest, *counter);
        }
    }
    if (highest > 0) {
        auto raised = service_->raiseCounter(*keyId_, highest);
        if (!raised) return raised.error();
        if (*raised) {
            Log::line(
                "quillmeter sign: the assertion counter was behind the counters already "
                "used in the ledger and summary.json (its file was deleted or restored "
                "from an older copy); raised to " +
                std::to_string(highest));
        }
    }
    counterChecked_ = true;
    return {};
}

Result<void> Signer::writeSummary() {
    Result<void> written = writeSummaryFile();
    if (countsChanged_) countsChanged_();
    return written;
}

Result<void> Signer::writeSummaryFile() {
    if (!keyId_) return error(SignerError::notStarted);

    auto key = attested();
    if (!key) return key.error();
    refreshSummary(key->publicKey.get());
    auto raised = raiseCounterOnce(key->publicKey.get());
    if (!raised) return raised;

    // The history snapshot travels only in the encoding; the kept summary stays without it.
    history_ = frozenHistory();
    summary_->history = history_;
    auto encoded = summary_->encoded();
    summary_->history.reset();
    if (!encoded) return encoded.error();

    auto assertion = service_->generateAssertion(*keyId_, Crypto::sha256Bytes(*encoded));
    if (!assertion) return assertion.error();
    auto file = JSON::pretty(nlohmann::json{
        {"assertion", Crypto::base64(*assertion)},
        {"attestation", key->text},
        {"key_id", *keyId_},
        {"summary", *encoded},
    });
    if (!file) return file.error();
    return Files::replace(summaryFile_, *file);
}

}  // namespace quillmeter
