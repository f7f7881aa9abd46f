#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "history/History.h"
#include "platform/Result.h"
#include "server/Database.h"
#include "usage/Usage.h"

namespace quillmeter {

// The server's storage, the same for SQLite and PostgreSQL: one set of statements over
// Database connections, a small pool of them shared by the request threads. Opening applies
// the schema's migrations. Every operation is safe from any thread, and the never-backwards
// rule of `publish` holds across processes sharing one PostgreSQL database.
//
// Logins are kept as given and looked up without case (GitHub's logins ignore case).
class Store {
  public:
    // A verified summary to keep.
    struct Publication {
        std::string keyId;
        std::string login;
        std::string gistId;
        std::string attestationKind;  // the attestation's "fmt"
        std::uint32_t counter = 0;    // the summary's assertion counter
        std::string digest;           // identifies the signed bytes, for telling a retry
        std::string body;             // the request body exactly as received
        History::Days days;           // the summary's daily totals
        std::int64_t now = 0;         // seconds since the epoch
    };

    enum class Outcome {
        stored,    // a new device, or a counter above the stored one
        retry,     // the stored counter with the same signed bytes: nothing changed
        older,     // a counter below the stored one: refused
        conflict,  // the stored counter with other signed bytes: refused
    };

    // What GitHub last said about a gist.
    struct Binding {
        std::string gistId;
        std::string owner;    // the gist owner's login
        std::string content;  // its "quillmeter.txt" content, "" when it has none
        std::string etag;
        std::int64_t checkedAt = 0;
    };

    // The attestation kind kept for a TPM key that this server has not vouched for (other
    // kinds are the attestation's "fmt").
    static constexpr std::string_view kUnvouchedTPM = "tpm-unvouched";
    // What a kept attestation kind means, for people: "hardware key (TPM)", "TPM, not yet
    // vouched for", "software key", or the kind itself when it is none of these.
    static std::string kindLabel(std::string_view kind);

    struct Device {
        std::string keyId;
        std::string login;
        std::string attestationKind;
        std::int64_t firstPublish = 0;
        std::int64_t lastPublish = 0;
    };

    struct DayTotal {
        std::string day;
        std::string model;
        Usage usage;
    };

    struct Leader {
        std::string login;
        std::int64_t tokens = 0;
    };

    // Opens `location` (see Database::open) with at most `connections` connections and
    // brings the schema up to date. Fails when the database cannot be opened, or was made
    // by a newer server.
    static Result<std::unique_ptr<Store>> open(const std::string& location,
                                               unsigned connections = 8);

    // The schema version this server writes.
    static constexpr std::int64_t kSchemaVersion = 2;
    Result<std::int64_t> schemaVersion();

    // Keeps `p` unless a summary with a higher counter, or the same counter with other bytes,
    // is stored for its key. One transaction: the device row (guarded by its counter in the
    // same statement that writes it), then the key's daily totals replaced by the summary's.
    // Nothing is written for `retry`, `older` and `conflict`.
    Result<Outcome> publish(const Publication& p);

    Result<std::optional<Binding>> binding(const std::string& gistId);
    Result<void> saveBinding(const Binding& binding);

    // Counts one attestation key certificate issued today (UTC, from `now`) for the TPM whose
    // endorsement key certificate hashes to `ekHash`: false, and nothing counted, when
    // `limit` were already issued today.
    Result<bool> countActivation(const std::string& ekHash, std::int64_t now, int limit);

    // The login as last published (its case), or none when nothing is stored for it.
    Result<std::optional<std::string>> login(std::string_view login);
    // The sums of all of the login's devices per day and model from `since` ("yyyy-MM-dd",
    // "" for all), ordered by day then model.
    Result<std::vector<DayTotal>> days(std::string_view login, std::string_view since = "");
    Result<std::vector<Device>> devices(std::string_view login);
    // The stored request bodies, one per device, ordered by key identifier.
    Result<std::vector<std::string>> bodies(std::string_view login);
    // The logins with the most tokens (all four kinds) since `since`, most first.
    Result<std::vector<Leader>> leaders(std::string_view since, int limit);
    // Whether the database answers.
    Result<void> ping();

    ~Store();

  private:
    class Lease;
    struct DailyPlan;
    static Result<DailyPlan> planDaily(Database& db, const Publication& p,
                                       const std::string& loginKey);
    explicit Store(std::string location, unsigned connections);
    Result<Lease> acquire();
    void release(std::unique_ptr<Database> db);

    std::string location_;
    unsigned limit_;
    unsigned opened_ = 0;
    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<std::unique_ptr<Database>> idle_;
    // SQLite has one writer at a time, and a writer that finds the file locked sleeps in the
    // busy handler for milliseconds at a time: this process's writers queue here instead, and
    // the busy timeout is left to writers in other processes.
    bool oneWriter_ = false;
    std::mutex writer_;

    // SQLite's log is copied into the database file on a thread and connection of their own,
    // so no request thread waits for a checkpoint's fsyncs: a request thread serves many
    // connections, and all of them would wait with it.
    void checkpoints(std::unique_ptr<Database> db);
    void wantCheckpoint();
    std::mutex checkpointMutex_;
    std::condition_variable checkpointWake_;
    bool checkpointWanted_ = false;
    bool stopping_ = false;
    std::thread checkpointer_;
};

}  // namespace quillmeter
