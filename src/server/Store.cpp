#include "server/Store.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <set>

namespace quillmeter {
namespace {

using Value = Database::Value;

std::int64_t integer(const std::optional<std::string>& text) {
    std::int64_t n = 0;
    if (text) std::from_chars(text->data(), text->data() + text->size(), n);
    return n;
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return out;
}

// The schema, one list of statements per version. Every statement is accepted by SQLite and
// PostgreSQL alike. Counts are BIGINT; times are seconds since the epoch.
const std::vector<std::vector<const char*>>& migrations() {
    static const std::vector<std::vector<const char*>> steps = {
        {
            // One row per device key: the last summary accepted and who published it.
            "CREATE TABLE devices ("
            " key_id TEXT PRIMARY KEY,"
            " login TEXT NOT NULL,"
            " login_key TEXT NOT NULL,"
            " gist_id TEXT NOT NULL,"
            " attestation_kind TEXT NOT NULL,"
            " first_publish BIGINT NOT NULL,"
            " last_publish BIGINT NOT NULL,"
            " counter BIGINT NOT NULL,"
            " digest TEXT NOT NULL,"
            " body TEXT NOT NULL)",
            "CREATE INDEX devices_login ON devices (login_key)",
            // The daily totals of each device's last summary.
            "CREATE TABLE daily ("
            " key_id TEXT NOT NULL,"
            " login_key TEXT NOT NULL,"
            " day TEXT NOT NULL,"
            " model TEXT NOT NULL,"
            " input_tokens BIGINT NOT NULL,"
            " output_tokens BIGINT NOT NULL,"
            " cache_read BIGINT NOT NULL,"
            " cache_write BIGINT NOT NULL,"
            " PRIMARY KEY (key_id, day, model))",
            "CREATE INDEX daily_login ON daily (login_key, day)",
            "CREATE INDEX daily_day ON daily (day)",
            // What GitHub said about each gist, and when.
            "CREATE TABLE bindings ("
            " gist_id TEXT PRIMARY KEY,"
            " owner TEXT NOT NULL,"
            " content TEXT NOT NULL,"
            " etag TEXT NOT NULL,"
            " checked_at BIGINT NOT NULL)",
        },
        {
            // The attestation key certificates issued per TPM (by the hash of its endorsement
            // key certificate, never the certificate) and day (days since the epoch, UTC).
            "CREATE TABLE activations ("
            " ek_hash TEXT NOT NULL,"
            " day BIGINT NOT NULL,"
            " issued BIGINT NOT NULL,"
            " PRIMARY KEY (ek_hash, day))",
        },
    };
    return steps;
}

// Rows of the daily totals go in by this many per statement.
constexpr std::size_t kRowsPerInsert = 50;

std::string dailyUpsert(std::size_t rows) {
    std::string sql =
        "INSERT INTO daily (key_id, login_key, day, model, input_tokens, output_tokens, "
        "cache_read, cache_write) VALUES ";
    for (std::size_t r = 0; r < rows; ++r) {
        if (r > 0) sql += ",";
        sql += "(";
        for (std::size_t c = 0; c < 8; ++c) {
            if (c > 0) sql += ",";
            sql += "$" + std::to_string(r * 8 + c + 1);
        }
        sql += ")";
    }
    sql +=
        " ON CONFLICT (key_id, day, model) DO UPDATE SET login_key = excluded.login_key, "
        "input_tokens = excluded.input_tokens, output_tokens = excluded.output_tokens, "
        "cache_read = excluded.cache_read, cache_write = excluded.cache_write";
    return sql;
}

}  // namespace

// A connection taken from the pool for one operation, given back when it goes away. A
// transaction left open by an error is rolled back first.
class Store::Lease {
  public:
    Lease(Store& store, std::unique_ptr<Database> db) : store_(&store), db_(std::move(db)) {}
    Lease(Lease&& other) noexcept
        : store_(other.store_), db_(std::move(other.db_)), open_(other.open_) {}
    ~Lease() {
        if (!db_) return;
        if (open_) (void)db_->run("ROLLBACK", {});
        store_->release(std::move(db_));
    }
    Database* operator->() { return db_.get(); }
    Database& operator*() { return *db_; }

    Result<void> begin() {
        auto r = db_->beginWrite();
        open_ = r.ok();
        return r;
    }
    Result<void> commit() {
        auto r = db_->run("COMMIT", {});
        open_ = false;
        if (!r) return r.error();
        return {};
    }

  private:
    Store* store_;
    std::unique_ptr<Database> db_;
    bool open_ = false;
};

Store::Store(std::string location, unsigned connections)
    : location_(std::move(location)),
      limit_(std::max(1u, connections)),
      oneWriter_(!Database::isPostgres(location_)) {}

Store::~Store() {
    {
        std::lock_guard lock(checkpointMutex_);
        stopping_ = true;
    }
    checkpointWake_.notify_one();
    if (checkpointer_.joinable()) checkpointer_.join();
}

void Store::wantCheckpoint() {
    {
        std::lock_guard lock(checkpointMutex_);
        checkpointWanted_ = true;
    }
    checkpointWake_.notify_one();
}

void Store::checkpoints(std::unique_ptr<Database> db) {
    pthread_setname_np(pthread_self(), "qm-checkpoint");
    std::unique_lock lock(checkpointMutex_);
    for (;;) {
        checkpointWake_.wait(lock, [&] { return checkpointWanted_ || stopping_; });
        if (stopping_) return;
        checkpointWanted_ = false;
        lock.unlock();
        db->checkpoint();
        lock.lock();
    }
}

Result<Store::Lease> Store::acquire() {
    std::unique_lock lock(mutex_);
    available_.wait(lock, [&] { return !idle_.empty() || opened_ < limit_; });
    if (!idle_.empty()) {
        auto db = std::move(idle_.back());
        idle_.pop_back();
        return Lease(*this, std::move(db));
    }
    ++opened_;
    lock.unlock();
    auto db = Database::open(location_);
    if (!db) {
        std::lock_guard relock(mutex_);
        --opened_;
        available_.notify_one();
        return db.error();
    }
    return Lease(*this, std::move(*db));
}

void Store::release(std::unique_ptr<Database> db) {
    std::lock_guard lock(mutex_);
    if (db->broken()) {
        --opened_;  // the next caller opens a new connection in its place
    } else {
        idle_.push_back(std::move(db));
    }
    available_.notify_one();
}

Result<std::unique_ptr<Store>> Store::open(const std::string& location, unsigned connections) {
    std::unique_ptr<Store> store(new Store(location, connections));
    auto lease = store->acquire();
    if (!lease) return lease.error();
    Lease& db = *lease;
    if (auto r = db.begin(); !r) return r.error();
    if (auto r = db->lockSchema(); !r) return r.error();
    if (auto r = db->run("CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)");
        !r) {
        return r.error();
    }
    auto current = db->run("SELECT version FROM schema_version");
    if (!current) return current.error();
    std::int64_t version = 0;
    if (current->rows.empty()) {
        if (auto r = db->run("INSERT INTO schema_version (version) VALUES (0)"); !r) {
            return r.error();
        }
    } else {
        version = integer(current->rows[0][0]);
    }
    const auto& steps = migrations();
    if (version > static_cast<std::int64_t>(steps.size())) {
        return fail("the database's schema version " + std::to_string(version) +
                    " is newer than this server's " + std::to_string(steps.size()));
    }
    for (auto step = static_cast<std::size_t>(version); step < steps.size(); ++step) {
        for (const char* sql : steps[step]) {
            if (auto r = db->run(sql); !r) return r.error();
        }
        if (auto r = db->run("UPDATE schema_version SET version = $1",
                             {static_cast<std::int64_t>(step + 1)});
            !r) {
            return r.error();
        }
    }
    if (auto r = db.commit(); !r) return r.error();
    if (!Database::isPostgres(location)) {
        auto own = Database::open(location);
        if (!own) return own.error();
        store->checkpointer_ = std::thread(&Store::checkpoints, store.get(), std::move(*own));
    }
    return store;
}

Result<std::int64_t> Store::schemaVersion() {
    auto db = acquire();
    if (!db) return db.error();
    auto r = (*db)->run("SELECT version FROM schema_version");
    if (!r) return r.error();
    return r->rows.empty() ? 0 : integer(r->rows[0][0]);
}

// What a publication changes in its key's daily totals, worked out from the rows stored while
// the device row held `counter`: the rows to delete, the rows to write and whether the rows
// already there must move to another login.
struct Store::DailyPlan {
    std::int64_t counter = -1;  // -1: no device row
    std::vector<std::pair<std::string, std::string>> deletes;
    std::vector<Value> writes;  // 8 values per row, in the order of dailyUpsert
    std::size_t rowsToWrite = 0;
    bool otherLogin = false;
};

Result<Store::DailyPlan> Store::planDaily(Database& db, const Publication& p,
                                          const std::string& loginKey) {
    // One statement, so the counter and the rows come from one snapshot.
    auto current = db.run(
        "SELECT d.counter, t.day, t.model, t.input_tokens, t.output_tokens, t.cache_read, "
        "t.cache_write, t.login_key FROM devices d LEFT JOIN daily t ON t.key_id = d.key_id "
        "WHERE d.key_id = $1",
        {p.keyId});
    if (!current) return current.error();
    DailyPlan plan;
    std::set<std::pair<std::string_view, std::string_view>> unchanged;
    for (const auto& row : current->rows) {
        plan.counter = integer(row[0]);
        if (!row[1] || !row[2]) continue;  // a device without daily rows
        const Usage stored{integer(row[3]), integer(row[4]), integer(row[5]), integer(row[6])};
        plan.otherLogin = plan.otherLogin || row[7] != loginKey;
        auto day = p.days.find(*row[1]);
        if (day == p.days.end() || day->second.count(*row[2]) == 0) {
            plan.deletes.emplace_back(*row[1], *row[2]);
            continue;
        }
        auto model = day->second.find(*row[2]);
        if (model->second == stored) unchanged.emplace(day->first, model->first);
    }
    for (const auto& [day, models] : p.days) {
        for (const auto& [model, u] : models) {
            if (unchanged.count({day, model}) != 0) continue;
            plan.writes.insert(plan.writes.end(),
                               {p.keyId, loginKey, day, model, u.inputTokens, u.outputTokens,
                                u.cacheReadInputTokens, u.cacheCreationInputTokens});
            ++plan.rowsToWrite;
        }
    }
    return plan;
}

Result<Store::Outcome> Store::publish(const Publication& p) {
    // Taken once a connection is held (taking it first could leave the pool to writers
    // waiting here), and given up after the lease has rolled back whatever it left open.
    std::unique_lock<std::mutex> writing(writer_, std::defer_lock);
    auto lease = acquire();
    if (!lease) return lease.error();
    Lease& db = *lease;
    const std::string loginKey = lower(p.login);
    // Which daily rows change is worked out before the write, so writers do not queue behind
    // the reading and comparing. The write goes ahead only while the device row still holds
    // the counter the plan was read at; when another publish of the key came between, the
    // plan is read again inside the write, where nothing can come between any more.
    auto plan = planDaily(*db, p, loginKey);
    if (!plan) return plan.error();
    if (oneWriter_) writing.lock();
    if (auto r = db.begin(); !r) return r.error();
    for (int attempt = 0;; ++attempt) {
        // The counter guard is part of the write: of two publishes of one key racing, in one
        // process or several, the row ends with the higher counter.
        auto upsert = db->run(
            "INSERT INTO devices (key_id, login, login_key, gist_id, attestation_kind, "
            "first_publish, last_publish, counter, digest, body) "
            "VALUES ($1, $2, $3, $4, $5, $6, $6, $7, $8, $9) "
            "ON CONFLICT (key_id) DO UPDATE SET login = excluded.login, "
            "login_key = excluded.login_key, gist_id = excluded.gist_id, "
            "attestation_kind = excluded.attestation_kind, last_publish = excluded.last_publish, "
            "counter = excluded.counter, digest = excluded.digest, body = excluded.body "
            "WHERE devices.counter < excluded.counter AND devices.counter = $10",
            {p.keyId, p.login, loginKey, p.gistId, p.attestationKind, p.now,
             static_cast<std::int64_t>(p.counter), p.digest, p.body, plan->counter});
        if (!upsert) return upsert.error();
        if (upsert->changed != 0) break;
        auto stored = db->run("SELECT counter, digest FROM devices WHERE key_id = $1", {p.keyId});
        if (!stored) return stored.error();
        if (stored->rows.empty()) return fail("the device row vanished");
        const std::int64_t counter = integer(stored->rows[0][0]);
        if (counter > static_cast<std::int64_t>(p.counter)) return Outcome::older;
        if (counter == static_cast<std::int64_t>(p.counter)) {
            return stored->rows[0][1] == p.digest ? Outcome::retry : Outcome::conflict;
        }
        // SQLite's write lock, or PostgreSQL's lock on the row that the refused update took,
        // keeps the key's rows as they are read now until the commit.
        if (attempt > 0) return fail("the device row changed during its write");
        plan = planDaily(*db, p, loginKey);
        if (!plan) return plan.error();
    }
    for (const auto& [day, model] : plan->deletes) {
        if (auto r = db->run("DELETE FROM daily WHERE key_id = $1 AND day = $2 AND model = $3",
                             {p.keyId, day, model});
            !r) {
            return r.error();
        }
    }
    if (plan->otherLogin) {
        if (auto r =
                db->run("UPDATE daily SET login_key = $2 WHERE key_id = $1", {p.keyId, loginKey});
            !r) {
            return r.error();
        }
    }
    // Rows go in by kRowsPerInsert per statement.
    for (std::size_t row = 0; row < plan->rowsToWrite; row += kRowsPerInsert) {
        const std::size_t rows = std::min(kRowsPerInsert, plan->rowsToWrite - row);
        const auto first = plan->writes.begin() + static_cast<std::ptrdiff_t>(row * 8);
        if (auto r =
                db->run(dailyUpsert(rows),
                        std::vector<Value>(first, first + static_cast<std::ptrdiff_t>(rows * 8)));
            !r) {
            return r.error();
        }
    }
    if (auto r = db.commit(); !r) return r.error();
    if (db->checkpointWanted()) wantCheckpoint();
    return Outcome::stored;
}

Result<std::optional<Store::Binding>> Store::binding(const std::string& gistId) {
    auto db = acquire();
    if (!db) return db.error();
    auto r = (*db)->run(
        "SELECT gist_id, owner, content, etag, checked_at FROM bindings WHERE gist_id = $1",
        {gistId});
    if (!r) return r.error();
    if (r->rows.empty()) return std::optional<Binding>();
    auto& row = r->rows[0];
    return std::optional<Binding>(Binding{*row[0], *row[1], *row[2], *row[3], integer(row[4])});
}

Result<void> Store::saveBinding(const Binding& b) {
    // As in publish: taken once a connection is held.
    std::unique_lock<std::mutex> writing(writer_, std::defer_lock);
    auto db = acquire();
    if (!db) return db.error();
    if (oneWriter_) writing.lock();
    auto r = (*db)->run(
        "INSERT INTO bindings (gist_id, owner, content, etag, checked_at) "
        "VALUES ($1, $2, $3, $4, $5) "
        "ON CONFLICT (gist_id) DO UPDATE SET owner = excluded.owner, "
        "content = excluded.content, etag = excluded.etag, checked_at = excluded.checked_at",
        {b.gistId, b.owner, b.content, b.etag, b.checkedAt});
    if (!r) return r.error();
    if ((*db)->checkpointWanted()) wantCheckpoint();
    return {};
}

std::string Store::kindLabel(std::string_view kind) {
    if (kind == "tpm") return "hardware key (TPM)";
    if (kind == kUnvouchedTPM) return "TPM, not yet vouched for";
    if (kind == "quillmeter-software") return "software key";
    return std::string(kind);
}

Result<bool> Store::countActivation(const std::string& ekHash, std::int64_t now, int limit) {
    std::unique_lock<std::mutex> writing(writer_, std::defer_lock);
    auto db = acquire();
    if (!db) return db.error();
    if (oneWriter_) writing.lock();
    // One statement: of activations racing, in one process or several, at most `limit` count.
    auto r = (*db)->run(
        "INSERT INTO activations (ek_hash, day, issued) VALUES ($1, $2, 1) "
        "ON CONFLICT (ek_hash, day) DO UPDATE SET issued = activations.issued + 1 "
        "WHERE activations.issued < $3",
        {ekHash, now / 86400, static_cast<std::int64_t>(limit)});
    if (!r) return r.error();
    return r->changed > 0;
}

Result<std::optional<std::string>> Store::login(std::string_view login) {
    auto db = acquire();
    if (!db) return db.error();
    auto r = (*db)->run(
        "SELECT login FROM devices WHERE login_key = $1 ORDER BY last_publish DESC LIMIT 1",
        {lower(login)});
    if (!r) return r.error();
    if (r->rows.empty()) return std::optional<std::string>();
    return std::optional<std::string>(*r->rows[0][0]);
}

Result<std::vector<Store::DayTotal>> Store::days(std::string_view login, std::string_view since) {
    auto db = acquire();
    if (!db) return db.error();
    auto r = (*db)->run(
        "SELECT day, model, SUM(input_tokens), SUM(output_tokens), SUM(cache_read), "
        "SUM(cache_write) FROM daily WHERE login_key = $1 AND day >= $2 "
        "GROUP BY day, model ORDER BY day, model",
        {lower(login), std::string(since)});
    if (!r) return r.error();
    std::vector<DayTotal> out;
    for (auto& row : r->rows) {
        DayTotal t{*row[0], *row[1], {}};
        t.usage.inputTokens = integer(row[2]);
        t.usage.outputTokens = integer(row[3]);
        t.usage.cacheReadInputTokens = integer(row[4]);
        t.usage.cacheCreationInputTokens = integer(row[5]);
        out.push_back(std::move(t));
    }
    return out;
}

Result<std::vector<Store::Device>> Store::devices(std::string_view login) {
    auto db = acquire();
    if (!db) return db.error();
    auto r = (*db)->run(
        "SELECT key_id, login, attestation_kind, first_publish, last_publish FROM devices "
        "WHERE login_key = $1 ORDER BY first_publish, key_id",
        {lower(login)});
    if (!r) return r.error();
    std::vector<Device> out;
    for (auto& row : r->rows) {
        out.push_back({*row[0], *row[1], *row[2], integer(row[3]), integer(row[4])});
    }
    return out;
}

Result<std::vector<std::string>> Store::bodies(std::string_view login) {
    auto db = acquire();
    if (!db) return db.error();
    auto r =
        (*db)->run("SELECT body FROM devices WHERE login_key = $1 ORDER BY key_id", {lower(login)});
    if (!r) return r.error();
    std::vector<std::string> out;
    for (auto& row : r->rows) out.push_back(std::move(*row[0]));
    return out;
}

Result<std::vector<Store::Leader>> Store::leaders(std::string_view since, int limit) {
    auto db = acquire();
    if (!db) return db.error();
    auto r = (*db)->run(
        "SELECT MAX(d.login), SUM(t.tokens) FROM devices d JOIN ("
        " SELECT key_id, SUM(input_tokens + output_tokens + cache_read + cache_write) AS tokens"
        " FROM daily WHERE day >= $1 GROUP BY key_id) t ON t.key_id = d.key_id "
        "GROUP BY d.login_key ORDER BY SUM(t.tokens) DESC, d.login_key LIMIT $2",
        {std::string(since), static_cast<std::int64_t>(limit)});
    if (!r) return r.error();
    std::vector<Leader> out;
    for (auto& row : r->rows) out.push_back({*row[0], integer(row[1])});
    return out;
}

Result<void> Store::ping() {
    auto db = acquire();
    if (!db) return db.error();
    if (auto r = (*db)->run("SELECT 1"); !r) return r.error();
    return {};
}

}  // namespace quillmeter
