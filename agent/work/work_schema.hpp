// Schema functions of durable work, schedules, cycle loops, goal modes and tasks.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "work/local_schedules.hpp"  // ensureLocalSchedules

namespace kelto {

class Database;

// ALTER TABLE ... ADD COLUMN for each column definition; one that exists already is no error.
[[nodiscard]] Status addColumns(Database& db, std::string_view table,
                                std::span<const std::string_view> columns);
[[nodiscard]] inline Status addColumns(Database& db, std::string_view table,
                                       std::initializer_list<std::string_view> columns) {
  return addColumns(db, table, std::span<const std::string_view>(columns.begin(), columns.size()));
}

// Whether SQLite keeps each named trigger with exactly this CREATE statement, so a start can
// leave it alone instead of making it anew (a write and a flush each time). Never on PostgreSQL,
// whose triggers are translated: there the caller makes them anew.
[[nodiscard]] bool sqliteTriggersCurrent(
    Database& db, std::initializer_list<std::pair<std::string_view, std::string_view>> triggers);

// Creates cycle_loops with its index and triggers (cycle_loops.cpp).
[[nodiscard]] Status ensureCycleLoops(Database& db);
// Creates agent_work with its events, executions and recovery tables.
[[nodiscard]] Status ensureDurableWork(Database& db);
// Creates goal_modes with its triggers and drops goal replies left without a goal (goal_mode.cpp).
[[nodiscard]] Status ensureGoalModes(Database& db);
// Adopts task boards kept per conversation before plans existed; idempotent.
[[nodiscard]] Status migrateOwnedTaskBoards(Database& db);
// Creates agent_tasks; logs its own failure.
void initTaskSchema(Database& db);

}  // namespace kelto
