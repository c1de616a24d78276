// A move between database back ends asked for while the agent runs and carried out at its next
// start, before the database opens: the request and the status live in two files of the data
// directory, and while the request exists no process opens the agent database.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "core/database.hpp"
#include "core/db/settings.hpp"

namespace kelto {

inline constexpr std::string_view kMigrationRequestFile = ".database-migration-request.json";
inline constexpr std::string_view kMigrationStatusFile = ".database-migration-status.json";

// What the settings page asked for; holds the PostgreSQL password, so it lives only as a 0600
// file until the move ends.
struct DatabaseMigrationRequest {
  std::string id{};
  std::string to{};  // "postgres" or "sqlite"
  DatabaseSettings settings{};
  std::string fingerprint{};  // SHA-256 of database.env when queued
};

struct DatabaseMigrationStatus {
  std::string id{};
  std::string to{};
  std::string state{};  // "queued", "running", "completed" or "failed"
  std::string createdAt{};
  std::string completedAt{};
  std::string error{};
  std::string backup{};
  std::int64_t tables = 0;
  std::int64_t rows = 0;
};

[[nodiscard]] nlohmann::ordered_json migrationStatusToJSON(const DatabaseMigrationStatus& s);

// Whether any process variable starts with KELTO_DATABASE_, an empty one included.
[[nodiscard]] bool databaseProcessOverrides();
// SHA-256 hex of database.env's bytes; a missing file counts as empty.
[[nodiscard]] Result<std::string> databaseMigrationFingerprint();
// Replaces the named file of the data directory with the value's compact JSON, through a 0600
// temporary file.
[[nodiscard]] Status writeDatabaseMigrationJSON(std::string_view name, const nlohmann::ordered_json& value);
// The last migration's status; nothing when there is none.
[[nodiscard]] Result<std::optional<DatabaseMigrationStatus>> readDatabaseMigrationStatus();
// Queues a move to the other back end for the next start and returns its status ("queued").
[[nodiscard]] Result<DatabaseMigrationStatus> queueDatabaseMigration(std::string_view to,
                                                                     const DatabaseSettings& settings);
// Fails when database.env no longer selects what this process opened.
[[nodiscard]] Status checkDatabaseMigrationSource();
// Carries out a pending move, if any, under the migration job lock. steps makes the agent's
// tables in the target.
[[nodiscard]] Status runPendingDatabaseMigration(std::span<const SchemaStep> steps);
// The body of the run; only under the migration job lock.
[[nodiscard]] Status executePendingDatabaseMigration(std::span<const SchemaStep> steps);

}  // namespace kelto
