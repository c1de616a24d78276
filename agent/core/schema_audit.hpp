// The schema audit: while the schema functions run, every failing statement on a PostgreSQL
// pool is recorded, so that failures a schema function ignores still fail the preparation.
#pragma once

#include <functional>

#include "base/error.hpp"

namespace kelto {

class Database;

// Turns the audit on; the returned function turns it off and gives the first recorded failure.
using SchemaAuditFinish = std::function<Status()>;
[[nodiscard]] SchemaAuditFinish startDatabaseSchemaAudit(Database& db);

}  // namespace kelto
