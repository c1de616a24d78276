// The process-wide agent database: the handle every subsystem reaches it through, opening with
// schema preparation, and closing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelto {

class Database;

// The agent database; empty until initDB installs it. A back-end migration points it at its
// target only while it prepares the schema there. Tests set and clear it directly.
std::shared_ptr<Database> agentDB();
void setAgentDB(std::shared_ptr<Database> db);

// Opens the agent database, installs it and prepares every subsystem's schema.
[[nodiscard]] Status initDB();
// Prepares the schema of the installed agent database under the schema maintenance lock: the
// base tables, then every subsystem's schema function in a fixed order. Safe to repeat.
[[nodiscard]] Status initializeDatabaseSchema();
// Creates and upgrades session_meta and runs the session-level schema functions; errors are
// ignored. Does nothing without the agent database.
void ensureSessionMeta();
// Closes the installed agent database (releasing its file lock); the handle stays installed.
void closeDB();
// Whether an agent database is installed in this process.
bool databaseOpen();

// Runs statement text on the agent database (several statements separated by ";").
[[nodiscard]] Status rawDatabaseExec(const std::string& sql);

// Finishes a back-end migration queued before the restart.
[[nodiscard]] Status runPendingDatabaseMigration();

// Tests only: called before each step of the schema preparation with the step's name (the
// schema function's name, or the table or column a base step makes); an error returned replaces
// the step's own outcome and the step is not run. An empty function removes the hook.
using SchemaStepFault = std::function<std::optional<Error>(std::string_view step)>;
void setSchemaStepFaultForTesting(SchemaStepFault fault);

}  // namespace kelto
