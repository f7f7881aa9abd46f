#include "server/SQLiteDatabase.h"

namespace quillmeter {

Result<std::unique_ptr<Database>> SQLiteDatabase::open(const std::string& path) {
    sqlite3* db = nullptr;
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        std::string text = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return fail(path + ": " + text);
    }
    std::unique_ptr<SQLiteDatabase> connection(new SQLiteDatabase(db));
    sqlite3_busy_timeout(db, 5000);
    // Takes the place of the automatic checkpoint, which would run inside the commit.
    sqlite3_wal_hook(db, &SQLiteDatabase::committed, connection.get());
    for (const char* pragma :
         {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"}) {
        if (auto r = connection->run(pragma, {}); !r) return r.error();
    }
    return std::unique_ptr<Database>(std::move(connection));
}

SQLiteDatabase::~SQLiteDatabase() {
    for (auto& [sql, s] : statements_) sqlite3_finalize(s.statement);
    sqlite3_close(db_);
}

int SQLiteDatabase::committed(void* self, sqlite3*, const char*, int pages) {
    if (pages >= kCheckpointPages) static_cast<SQLiteDatabase*>(self)->checkpointWanted_ = true;
    return SQLITE_OK;
}

void SQLiteDatabase::checkpoint() {
    // Busy when another connection checkpoints at this moment: that one does the work.
    sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

Error SQLiteDatabase::error(std::string_view what) const {
    return fail("sqlite: " + std::string(what) + ": " + sqlite3_errmsg(db_));
}

Result<const SQLiteDatabase::Statement*> SQLiteDatabase::prepared(std::string_view sql,
                                                                  std::size_t parameters) {
    if (auto it = statements_.find(sql); it != statements_.end()) return &it->second;
    Statement s;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &s.statement, nullptr) != SQLITE_OK) {
        return error("prepare");
    }
    // Parameters are named "$1", "$2", ...: SQLite numbers named parameters in order of first
    // appearance, not by their digits, so each is looked up by name, once per statement.
    for (std::size_t i = 0; i < parameters; ++i) {
        const std::string name = "$" + std::to_string(i + 1);
        s.indices.push_back(sqlite3_bind_parameter_index(s.statement, name.c_str()));
    }
    return &statements_.emplace(std::string(sql), std::move(s)).first->second;
}

Result<Database::Rows> SQLiteDatabase::run(std::string_view sql,
                                           const std::vector<Value>& parameters) {
    auto statement = prepared(sql, parameters.size());
    if (!statement) return statement.error();
    sqlite3_stmt* s = (*statement)->statement;
    const std::vector<int>& indices = (*statement)->indices;
    struct Reset {
        sqlite3_stmt* s;
        ~Reset() {
            sqlite3_reset(s);
            sqlite3_clear_bindings(s);
        }
    } reset{s};
    for (std::size_t i = 0; i < parameters.size() && i < indices.size(); ++i) {
        const int index = indices[i];
        if (index == 0) continue;
        int rc = SQLITE_OK;
        if (const auto* n = std::get_if<std::int64_t>(&parameters[i])) {
            rc = sqlite3_bind_int64(s, index, *n);
        } else {
            const std::string& text = std::get<std::string>(parameters[i]);
            rc = sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()),
                                   SQLITE_STATIC);
        }
        if (rc != SQLITE_OK) return error("bind");
    }
    Rows out;
    for (;;) {
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return error("step");
        Row row;
        const int columns = sqlite3_column_count(s);
        for (int c = 0; c < columns; ++c) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
            if (text == nullptr) {
                row.emplace_back();
            } else {
                row.emplace_back(
                    std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, c))));
            }
        }
        out.rows.push_back(std::move(row));
    }
    out.changed = sqlite3_stmt_readonly(s) ? 0 : sqlite3_changes64(db_);
    return out;
}

Result<void> SQLiteDatabase::beginWrite() {
    auto r = run("BEGIN IMMEDIATE", {});
    if (!r) return r.error();
    return {};
}

}  // namespace quillmeter
