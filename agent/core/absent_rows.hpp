// Keys known to have no row in a table of the agent's SQLite database, kept until a change of
// this process to the table is visible. A turn asks after its conversation's loop, goal, plan
// and process runs several times, and most conversations have none of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/statement_answers.hpp"

namespace kelto {

class Database;

// The tables whose absent rows are kept. Rows come into them only through statements that name
// them: no trigger inserts into one (the triggers on them only update or delete).
// A conversation's tool steps are found through its rows, so an update that moves a row of
// conversations to another conversation or id counts as a write of toolSteps too. The queue's
// triggers only take rows out of it (delivered, deleted, paused). A removed conversation's shared
// tasks move to the unassigned scope ("") by trigger: only a conversation's own scope is kept.
enum class RowTable : std::uint8_t {
  agentWork,
  cycleLoops,
  goalModes,
  processRuns,
  toolSteps,
  messageQueue,
  queueState,
  userInputs,
  subagents,
  retentionEvents,
  vaultItems,
  sharedTasks
};

// A bit per table (1 << table) for each table a statement may change: none for a read.
[[nodiscard]] unsigned rowTablesWritten(std::string_view sql);

// Raised after a change to the table became visible to other connections, and for every table
// at each database opened (its file may hold any rows).
[[nodiscard]] std::uint64_t rowTableGeneration(RowTable table);
void bumpRowTables(unsigned mask);
void bumpAllRowTables();

// One connection's changes: raised at once outside a transaction, at its commit inside one.
// `changed`: the statement changed rows or the schema (a statement that matched nothing leaves
// every kept absence true).
class RowTableWriteWatch {
 public:
  void statement(std::string_view sql, bool inTransaction, bool changed);
  void ended(bool committed);

 private:
  unsigned pending_ = 0;
};

// The keys of one question ("no open plan of this conversation") found without a row in any of
// its tables.
class AbsentRows {
 public:
  explicit AbsentRows(RowTable table, std::size_t capacity = 1024) : AbsentRows({table}, capacity) {}
  explicit AbsentRows(std::initializer_list<RowTable> tables, std::size_t capacity = 1024);

  // Taken before the read whose miss is noted: a change that became visible after it voids the
  // note. None for a PostgreSQL database, which other processes may write.
  struct Ticket {
    std::uint64_t generation = 0;
    const Database* db = nullptr;
  };
  [[nodiscard]] Ticket ticket(const Database& db) const;

  [[nodiscard]] bool absent(const Database& db, std::string_view key) const;
  void noteAbsent(const Ticket& ticket, std::string_view key);

 private:
  // The tables' generations added up: each only grows, so an equal sum means none changed.
  [[nodiscard]] std::uint64_t generation() const;

  unsigned tables_ = 0;  // a bit per table
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::uint64_t generation_ = 0;
  const Database* db_ = nullptr;
  std::unordered_set<std::string, StringViewHash, std::equal_to<>> keys_;
};

}  // namespace kelto
