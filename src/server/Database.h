#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/Result.h"

namespace quillmeter {

// One connection to the server's database, SQLite or PostgreSQL, through the few operations
// the store needs. Statements are written once for both: parameters are $1, $2, ... (both
// accept that spelling), and every value comes back as text, as PostgreSQL sends it. A
// connection is used by one thread at a time; `open` makes a new one.
class Database {
  public:
    using Value = std::variant<std::int64_t, std::string>;
    using Row = std::vector<std::optional<std::string>>;  // none: SQL NULL

    struct Rows {
        std::vector<Row> rows;
        std::int64_t changed = 0;  // rows inserted, updated or deleted
    };

    virtual ~Database() = default;

    // Runs one statement. Statements are prepared once per connection and kept.
    virtual Result<Rows> run(std::string_view sql, const std::vector<Value>& parameters = {}) = 0;

    // Starts a transaction that writes: SQLite takes the write lock at once (BEGIN
    // IMMEDIATE), so two writers never deadlock on an upgrade; PostgreSQL begins at READ
    // COMMITTED, where an INSERT ... ON CONFLICT re-reads the row it conflicts with.
    virtual Result<void> beginWrite() = 0;
    // Serialises schema changes between processes starting at the same time, inside a
    // transaction begun with beginWrite().
    virtual Result<void> lockSchema() = 0;

    // Whether a commit on this connection since the last call has left the log long enough
    // to be copied into the database file (SQLite; never for PostgreSQL). Asking resets it.
    virtual bool checkpointWanted() { return false; }
    // Copies the log into the database file as far as no reader holds it back (SQLite's
    // PASSIVE checkpoint, with its fsyncs), waiting for no reader or writer.
    virtual void checkpoint() {}

    // Whether the connection is lost for good (the server went away): the pool then drops it
    // and opens a new one.
    virtual bool broken() const { return false; }

    // "sqlite" or "postgresql".
    virtual std::string_view kind() const = 0;

    // A connection for `location`: a "postgresql://" or "postgres://" URI, else an SQLite
    // file path (created when missing; WAL journal, a busy timeout).
    static Result<std::unique_ptr<Database>> open(const std::string& location);
    static bool isPostgres(std::string_view location);
};

}  // namespace quillmeter
