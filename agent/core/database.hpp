// The process-wide agent database: the handle every subsystem reaches it through, opening with
// schema preparation, and closing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelto {

class Database;

// The agent database; empty until initDB installs it. A back-end migration points it at its
// target only while it prepares the schema there. Tests set and clear it directly.
std::shared_ptr<Database> agentDB();
void setAgentDB(std::shared_ptr<Database> db);

// How a failed schema step is reported.
enum class OnFailure {
  kStops,    // the preparation ends with the error (wrapped in stopContext when one is given)
  kLogged,   // logPrefix and the error's text are logged; the preparation goes on
  kIgnored,  // nothing is reported (the owner may have logged it)
};

// One step of the schema preparation: a schema function of some subsystem and its failure rule.
// The step list itself belongs to the composition root, which knows every subsystem.
struct SchemaStep {
  std::string_view name;
  Status (*run)(Database&);
  OnFailure onFailure;
  std::string_view logPrefix = {};
  std::string_view stopContext = {};
  bool duplicateColumnIsSuccess = false;
};

// Opens the agent database, installs it and prepares its schema with the steps.
[[nodiscard]] Status initDB(std::span<const SchemaStep> steps);
// Logs where the database was initialised (the file, or the PostgreSQL schema).
void logDatabaseInitialized();
// Prepares the schema of db under the schema maintenance lock, running the steps in order with
// their failure rules. Safe to repeat.
[[nodiscard]] Status initializeDatabaseSchema(Database& db, std::span<const SchemaStep> steps);

// The base tables of the storage layer, each a schema step of its own.
[[nodiscard]] Status createBaseTables(Database& db);
[[nodiscard]] Status addManagerIDColumn(Database& db);
[[nodiscard]] Status addImagePathColumn(Database& db);
[[nodiscard]] Status createManagerIDIndex(Database& db);
// Default permission rows; never fails (a missing row allows the tool).
[[nodiscard]] Status insertDefaultPermissions(Database& db);
[[nodiscard]] Status createConversationSummaries(Database& db);
[[nodiscard]] Status createArchivedToolSteps(Database& db);
// Creates and upgrades session_meta; errors are ignored (columns that exist already).
[[nodiscard]] Status ensureSessionMetaTable(Database& db);
// Whether table has the column, asked in a way both back ends answer without a failure (a probe
// that fails would count against the PostgreSQL schema audit). table is a name from our own code.
[[nodiscard]] Result<bool> tableHasColumn(Database& db, std::string_view table, std::string_view column);
// Closes the installed agent database (releasing its file lock); the handle stays installed.
void closeDB();
// Whether an agent database is installed in this process.
bool databaseOpen();

// Runs statement text on the agent database (several statements separated by ";").
[[nodiscard]] Status rawDatabaseExec(const std::string& sql);

// Tests only: called before each step of the schema preparation with the step's name (the
// schema function's name, or the table or column a base step makes); an error returned replaces
// the step's own outcome and the step is not run. An empty function removes the hook.
using SchemaStepFault = std::function<std::optional<Error>(std::string_view step)>;
void setSchemaStepFaultForTesting(SchemaStepFault fault);

}  // namespace kelto
