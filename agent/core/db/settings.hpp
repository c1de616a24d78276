// Where the agent database lives (SQLite agent.db or a PostgreSQL schema), database.env, and
// opening the agent database under its locks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace kelto {

class Database;

// The PostgreSQL settings; disabled means the SQLite file agent.db in the data directory.
struct DatabaseSettings {
  bool enabled = false;
  std::string host{};
  std::string port{};  // text, checked only by validate()
  std::string database{};
  std::string username{};
  std::string password{};
  std::string sslMode{};
  std::string schema{};

  // The first rule the settings break, or nothing.
  [[nodiscard]] Status validate() const;
  // postgres://user:password@host:port/database?connect_timeout=10&sslmode=...
  [[nodiscard]] std::string dsn() const;

  bool operator==(const DatabaseSettings&) const = default;
};

// The schema rule of validate(): 1 to 48 of a-z, 0-9 and "_", a letter first, neither "public"
// nor "pg_...". Names that pass need no quoting, but SQL still gets them quoted.
[[nodiscard]] Status validateDatabaseSchema(std::string_view schema);

// The settings when neither the environment nor database.env has any.
[[nodiscard]] DatabaseSettings defaultDatabaseSettings();

// The JSON form used by the settings page and migration requests; "password" is left out when
// empty.
[[nodiscard]] nlohmann::ordered_json databaseSettingsToJSON(const DatabaseSettings& s);
// Reads the JSON form into s; missing keys keep s's values, unknown keys are ignored, keys match
// case-insensitively when no exact match exists.
[[nodiscard]] Status databaseSettingsFromJSON(const nlohmann::json& j, DatabaseSettings& s);

// The exact text saveDatabaseSettings writes.
[[nodiscard]] std::string encodeDatabaseEnv(const DatabaseSettings& s);

// database.env in dir, under the KELTO_DATABASE_ process variables, over the defaults. A missing
// file is no error.
[[nodiscard]] Result<DatabaseSettings> loadDatabaseSettingsAt(const std::string& dir);

// Replaces database.env in the data directory in one rename. Enabled settings are validated
// first; a failure leaves the old file as it was.
[[nodiscard]] Status saveDatabaseSettings(const DatabaseSettings& s);

// The settings the agent database was opened with in this process; empty until it was opened.
[[nodiscard]] std::optional<DatabaseSettings> openedDatabaseSettings();

// Opens the agent database: refuses while a back-end migration is pending, holds the shared
// database file lock for as long as the pool is open (closing the pool releases it), and picks
// PostgreSQL or SQLite by the settings.
[[nodiscard]] Result<std::shared_ptr<Database>> openAgentDatabase();

}  // namespace kelto
