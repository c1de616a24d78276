// The schema audit. Only PostgreSQL pools record statement failures: their dialect keeps the
// first one while the audit is on.
#include "core/schema_audit.hpp"

#include "core/db/database.hpp"
#include "core/db/driver.hpp"
#include "core/db/postgres_dialect.hpp"

namespace kelto {

SchemaAuditFinish startDatabaseSchemaAudit(Database& db) {
  auto* dialect = dynamic_cast<PostgresDialect*>(db.connector().dialect());
  if (dialect == nullptr) return [] { return Status{}; };
  dialect->startAudit();
  return [dialect]() -> Status {
    if (std::optional<Error> err = dialect->finishAudit()) return fail(std::move(*err));
    return {};
  };
}

}  // namespace kelto
