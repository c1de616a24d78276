// The schema audit. Only PostgreSQL pools record statement failures, and that back end is not
// built yet, so the audit records nothing.
#include "core/schema_audit.hpp"

namespace kelto {

SchemaAuditFinish startDatabaseSchemaAudit(Database&) {
  return [] { return Status{}; };
}

}  // namespace kelto
