// Agent database opening (the storage layer arrives with its own change).
#include "core/database.hpp"

namespace kelto {

Status initDB() { return {}; }
void closeDB() {}
bool databaseOpen() { return false; }
Status rawDatabaseExec(const std::string&) { return fail("database not open"); }
Status runPendingDatabaseMigration() { return {}; }

}  // namespace kelto
