#include "server/PostgresDatabase.h"

#include <charconv>
#include <memory>

namespace quillmeter {
namespace {

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using PGResult = std::unique_ptr<PGresult, ResultDeleter>;

// Every process takes this advisory lock to change the schema.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7310385001)";

}  // namespace

Result<std::unique_ptr<Database>> PostgresDatabase::open(const std::string& uri) {
    PGconn* connection = PQconnectdb(uri.c_str());
    if (connection == nullptr) return fail("postgresql: out of memory");
    if (PQstatus(connection) != CONNECTION_OK) {
        std::string text = PQerrorMessage(connection);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        PQfinish(connection);
        return fail("postgresql: " + text);
    }
    // Notices ("relation ... already exists, skipping") are not for the server's log.
    PQsetNoticeProcessor(
        connection, [](void*, const char*) {}, nullptr);
    return std::unique_ptr<Database>(new PostgresDatabase(connection));
}

PostgresDatabase::~PostgresDatabase() {
    PQfinish(connection_);
}

Error PostgresDatabase::error(std::string_view what, const PGresult* result) const {
    std::string text = result != nullptr ? PQresultErrorMessage(result) : "";
    if (text.empty()) text = PQerrorMessage(connection_);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return fail("postgresql: " + std::string(what) + ": " + text);
}

Result<Database::Rows> PostgresDatabase::run(std::string_view sql,
                                             const std::vector<Value>& parameters) {
    std::vector<std::string> texts;
    texts.reserve(parameters.size());
    for (const Value& v : parameters) {
        if (const auto* n = std::get_if<std::int64_t>(&v)) {
            texts.push_back(std::to_string(*n));
        } else {
            texts.push_back(std::get<std::string>(v));
        }
    }
    std::vector<const char*> values;
    std::vector<int> lengths;
    for (const std::string& t : texts) {
        values.push_back(t.c_str());
        lengths.push_back(static_cast<int>(t.size()));
    }

    PGResult result;
    if (parameters.empty() && statements_.find(sql) == statements_.end() &&
        sql.find('$') == std::string_view::npos) {
        // Transaction control and pragmas: no plan worth keeping.
        result.reset(PQexec(connection_, std::string(sql).c_str()));
    } else {
        auto it = statements_.find(sql);
        if (it == statements_.end()) {
            std::string name = "q" + std::to_string(statements_.size() + 1);
            PGResult prepared(PQprepare(connection_, name.c_str(), std::string(sql).c_str(),
                                        static_cast<int>(parameters.size()), nullptr));
            if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
                return error("prepare", prepared.get());
            }
            it = statements_.emplace(std::string(sql), std::move(name)).first;
        }
        result.reset(PQexecPrepared(connection_, it->second.c_str(),
                                    static_cast<int>(values.size()), values.data(), lengths.data(),
                                    nullptr, 0));
    }
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        return error("run", result.get());
    }
    Rows out;
    const int rows = PQntuples(result.get());
    const int columns = PQnfields(result.get());
    for (int r = 0; r < rows; ++r) {
        Row row;
        for (int c = 0; c < columns; ++c) {
            if (PQgetisnull(result.get(), r, c)) {
                row.emplace_back();
            } else {
                row.emplace_back(
                    std::string(PQgetvalue(result.get(), r, c),
                                static_cast<std::size_t>(PQgetlength(result.get(), r, c))));
            }
        }
        out.rows.push_back(std::move(row));
    }
    const char* tuples = PQcmdTuples(result.get());
    if (tuples != nullptr && *tuples != '\0') {
        std::string_view t(tuples);
        std::from_chars(t.data(), t.data() + t.size(), out.changed);
    }
    return out;
}

Result<void> PostgresDatabase::beginWrite() {
    auto r = run("BEGIN", {});
    if (!r) return r.error();
    return {};
}

Result<void> PostgresDatabase::lockSchema() {
    auto r = run(kSchemaLock, {});
    if (!r) return r.error();
    return {};
}

}  // namespace quillmeter
