#include "server/Database.h"

#include "server/PostgresDatabase.h"
#include "server/SQLiteDatabase.h"

namespace quillmeter {

bool Database::isPostgres(std::string_view location) {
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

Result<std::unique_ptr<Database>> Database::open(const std::string& location) {
    if (isPostgres(location)) return PostgresDatabase::open(location);
    return SQLiteDatabase::open(location);
}

}  // namespace quillmeter
