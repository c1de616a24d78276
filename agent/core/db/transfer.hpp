// Moving the agent's data between SQLite (agent.db) and a PostgreSQL schema with the agent
// stopped: every table copied row by row and proven by its count and an order-independent
// digest, identity marks carried over, a SQLite backup kept, the destination selected last.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/db/settings.hpp"

namespace kelto {

// One copied and proven table.
struct DatabaseTableDigest {
  std::string table;
  std::int64_t rows = 0;
  std::string digest;  // 64 lower-case hex digits; 64 zeros for an empty table

  bool operator==(const DatabaseTableDigest&) const = default;
};

// What a move did. After a failure tables is empty, except when only saving database.env
// failed; backupPath is set whenever a backup was made.
struct DatabaseMoveResult {
  std::vector<DatabaseTableDigest> tables;
  std::string backupPath;
  Status error;
};

// Fills a new schema named by settings from agent.db of the configured data directory and
// selects PostgreSQL in database.env. steps makes the agent's tables in the new schema.
[[nodiscard]] DatabaseMoveResult migrateDatabaseToPostgres(const Context& ctx,
                                                           const DatabaseSettings& settings,
                                                           std::span<const SchemaStep> steps);
// Fills a new agent.db from the schema named by settings and selects SQLite in database.env.
[[nodiscard]] DatabaseMoveResult migrateDatabaseToSQLite(const Context& ctx, const DatabaseSettings& settings,
                                                         std::span<const SchemaStep> steps);

// Called with each row's values as read; a failure ends the digest with it.
using DatabaseRowFunction = std::function<Status(const std::vector<DBValue>&)>;

// Row count and digest of the named columns of table, read in tx.
[[nodiscard]] Result<DatabaseTableDigest> databaseRowsDigest(const Context& ctx, DBTx& tx,
                                                             std::string_view table,
                                                             const std::vector<std::string>& columns,
                                                             const DatabaseRowFunction& rowFn = {});

// The JSON form of one row that a digest hashes: per column {"Type": kind, "Value": value}.
[[nodiscard]] std::string databaseRowEncoding(std::span<const DBValue> row);

// Copies each table from src to dst and proves it; commits nothing. kelto_database_meta is
// skipped.
[[nodiscard]] Result<std::vector<DatabaseTableDigest>> transferDatabaseTables(
    const Context& ctx, DBTx& src, DBTx& dst, const std::vector<std::string>& tables);

// The highest identity value per table, from sqlite_sequence (its view on PostgreSQL).
[[nodiscard]] Result<std::map<std::string, std::int64_t>> databaseSequenceHighWater(const Context& ctx,
                                                                                    DBTx& tx);

// A new SQLite file at path holding the schema's tables (for support bundles); the caller closes
// the handle and removes the file.
[[nodiscard]] Result<std::shared_ptr<Database>> postgresSupportSnapshot(const Context& ctx, Database& pg,
                                                                        const std::string& path);

// Runs one statement as written on one connection of db: no translation, no writer gate,
// arguments as $1..$n (or ?1..?n).
[[nodiscard]] Status rawDatabaseSQL(const Context& ctx, Database& db, std::string_view sql,
                                    const DBArgs& args = {});

// Whether db is a PostgreSQL pool; false when no connection can be had.
[[nodiscard]] bool databaseIsPostgres(const Context& ctx, Database& db);

// A consistent read-only copy of db at path (VACUUM INTO on SQLite, the table copy on
// PostgreSQL). The caller closes the handle; the file stays.
[[nodiscard]] Result<std::shared_ptr<Database>> supportSnapshot(const Context& ctx, Database& db,
                                                                const std::string& path);

// The user tables by name, without the knowledge chunks, uploads and contextual memory ones.
[[nodiscard]] Result<std::vector<std::string>> supportTables(const Context& ctx, Database& db);

}  // namespace kelto
