// The process-wide agent database: opening with schema preparation, and closing.
#pragma once

#include <string>

#include "base/error.hpp"

namespace kelto {

// Opens the agent database and prepares every subsystem's schema.
[[nodiscard]] Status initDB();
void closeDB();
// Whether the agent database is open in this process.
bool databaseOpen();

// Runs statement text on the agent database (several statements separated by ";").
[[nodiscard]] Status rawDatabaseExec(const std::string& sql);

// Finishes a back-end migration queued before the restart.
[[nodiscard]] Status runPendingDatabaseMigration();

}  // namespace kelto
