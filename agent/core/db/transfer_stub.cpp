// Placeholder moves until the real ones land; only the file lock is real, so callers can be tested
// against a running agent.
#include "core/db/locks.hpp"
#include "core/db/transfer.hpp"

namespace kelto {
namespace {

DatabaseMoveResult notBuiltMove() {
  DatabaseMoveResult r;
  if (auto lock = databaseFileLock(DBLockMode::Exclusive); !lock) {
    r.error = fail(lock.error());
    return r;
  }
  r.error = fail("not built");
  return r;
}

}  // namespace

DatabaseMoveResult migrateDatabaseToPostgres(const Context&, const DatabaseSettings&,
                                             std::span<const SchemaStep>) {
  return notBuiltMove();
}

DatabaseMoveResult migrateDatabaseToSQLite(const Context&, const DatabaseSettings&,
                                           std::span<const SchemaStep>) {
  return notBuiltMove();
}

Result<DatabaseTableDigest> databaseRowsDigest(const Context&, DBTx&, std::string_view,
                                               const std::vector<std::string>&, const DatabaseRowFunction&) {
  return fail("not built");
}

Result<std::vector<DatabaseTableDigest>> transferDatabaseTables(const Context&, DBTx&, DBTx&,
                                                                const std::vector<std::string>&) {
  return fail("not built");
}

Result<std::map<std::string, std::int64_t>> databaseSequenceHighWater(const Context&, DBTx&) {
  return fail("not built");
}

Result<std::shared_ptr<Database>> postgresSupportSnapshot(const Context&, Database&, const std::string&) {
  return fail("not built");
}

Status rawDatabaseSQL(const Context&, Database&, std::string_view, const DBArgs&) {
  return fail("not built");
}

bool databaseIsPostgres(const Context&, Database&) { return false; }

Result<std::shared_ptr<Database>> supportSnapshot(const Context&, Database&, const std::string&) {
  return fail("not built");
}

Result<std::vector<std::string>> supportTables(const Context&, Database&) { return fail("not built"); }

}  // namespace kelto
