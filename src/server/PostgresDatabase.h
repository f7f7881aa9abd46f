#pragma once

#include <libpq-fe.h>

#include <map>
#include <string>

#include "server/Database.h"

namespace quillmeter {

// A Database on a PostgreSQL server through libpq, for several server processes sharing one
// database. Statements are prepared on first use under names of their own; values travel as
// text and PostgreSQL infers their types from the statement.
class PostgresDatabase : public Database {
  public:
    // `uri` is a libpq connection URI ("postgresql://user@host/db?...").
    static Result<std::unique_ptr<Database>> open(const std::string& uri);
    ~PostgresDatabase() override;

    Result<Rows> run(std::string_view sql, const std::vector<Value>& parameters) override;
    Result<void> beginWrite() override;
    Result<void> lockSchema() override;
    bool broken() const override { return PQstatus(connection_) != CONNECTION_OK; }
    std::string_view kind() const override { return "postgresql"; }

  private:
    explicit PostgresDatabase(PGconn* connection) : connection_(connection) {}
    Error error(std::string_view what, const PGresult* result) const;

    PGconn* connection_;
    std::map<std::string, std::string, std::less<>> statements_;  // SQL -> prepared name
};

}  // namespace quillmeter
