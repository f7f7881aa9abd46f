#pragma once

#include <sqlite3.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "server/Database.h"

namespace quillmeter {

// A Database on an SQLite file: WAL journal (readers never wait for the writer), synchronous
// NORMAL (a commit is durable at the next checkpoint; a crash loses no committed-and-synced
// state and never corrupts), a 5-second busy timeout for the moments two writers meet. A
// commit never checkpoints by itself: it reports through checkpointWanted() once the log holds
// kCheckpointPages pages, and the owner checkpoints elsewhere.
class SQLiteDatabase : public Database {
  public:
    static Result<std::unique_ptr<Database>> open(const std::string& path);
    ~SQLiteDatabase() override;

    Result<Rows> run(std::string_view sql, const std::vector<Value>& parameters) override;
    Result<void> beginWrite() override;
    Result<void> lockSchema() override { return {}; }
    std::string_view kind() const override { return "sqlite"; }
    bool checkpointWanted() override { return std::exchange(checkpointWanted_, false); }
    void checkpoint() override;

    // SQLite's own default for its automatic checkpoint.
    static constexpr int kCheckpointPages = 1000;

  private:
    explicit SQLiteDatabase(sqlite3* db) : db_(db) {}
    struct Statement {
        sqlite3_stmt* statement = nullptr;
        // The index of parameter "$n" at [n - 1]; 0 when the statement does not use it.
        std::vector<int> indices;
    };
    Result<const Statement*> prepared(std::string_view sql, std::size_t parameters);
    Error error(std::string_view what) const;

    static int committed(void* self, sqlite3*, const char*, int pages);

    sqlite3* db_;
    bool checkpointWanted_ = false;
    std::map<std::string, Statement, std::less<>> statements_;
};

}  // namespace quillmeter
