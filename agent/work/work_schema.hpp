// Schema functions of durable work, schedules, cycle loops, goal modes and tasks.
#pragma once

#include <initializer_list>
#include <string_view>

#include "base/error.hpp"
#include "work/local_schedules.hpp"  // ensureLocalSchedules

namespace kelto {

class Database;

// ALTER TABLE ... ADD COLUMN for each column definition; one that exists already is no error.
[[nodiscard]] Status addColumns(Database& db, std::string_view table,
                                std::initializer_list<std::string_view> columns);

// Creates cycle_loops.
[[nodiscard]] Status ensureCycleLoops(Database& db);
// Creates agent_work with its events, executions and recovery tables.
[[nodiscard]] Status ensureDurableWork(Database& db);
// Creates goal_modes with its queue triggers.
[[nodiscard]] Status ensureGoalModes(Database& db);
// Adopts task boards kept per conversation before plans existed; idempotent.
[[nodiscard]] Status migrateOwnedTaskBoards(Database& db);
// Creates agent_tasks; logs its own failure.
void initTaskSchema(Database& db);

}  // namespace kelto
