// Absent rows of the turn path's tables, and the generations that void them.
#include "core/absent_rows.hpp"

#include <array>
#include <atomic>
#include <utility>

#include "base/text.hpp"
#include "core/db/database.hpp"
#include "core/db/sql_tokens.hpp"
#include "core/kept_history.hpp"
#include "core/statement_answers.hpp"

namespace kelto {
namespace {

// The position of a name is the value of its RowTable enumerator and the number of its bit:
// "process_runs" is at 3, so its bit is 1 << 3 = 8. The assertion below compares only the counts,
// so a new table has to be put at the same place in both lists.
constexpr std::array<std::string_view, 12> kRowTableNames = {"agent_work",
                                                             "cycle_loops",
                                                             "goal_modes",
                                                             "process_runs",
                                                             "conversation_tool_steps",
                                                             "chat_message_queue",
                                                             "chat_queue_state",
                                                             "user_input_requests",
                                                             "session_subagents",
                                                             "session_retention_events",
                                                             "vault_items",
                                                             "shared_tasks"};

static_assert(kRowTableNames.size() == static_cast<std::size_t>(RowTable::sharedTasks) + 1,
              "a name for every table");

// One counter per table for the whole process, shared by the connections that raise them and the
// AbsentRows objects that compare them.
std::array<std::atomic<std::uint64_t>, kRowTableNames.size()> gGenerations{};

struct StatementWrites {
  unsigned tables = 0;
  bool rowsOnly = false;  // INSERT, UPDATE, DELETE or REPLACE: its row count says whether it changed anything
};

// Works on the tokens alone and does not tell a table written from one merely read in the same
// statement. Marking too many tables costs a few kept keys, while missing one would leave a false
// absence in place.
StatementWrites scanRowTableWrites(std::string_view sql) {
  StatementWrites w;
  if (readOnlySQL(sql)) return w;
  SQLScanner scanner(sql);
  SQLTokenView t;
  bool first = true;
  while (scanner.next(t)) {
    if (first) {
      first = false;
      // A statement opening with WITH that gets this far is not read-only, so it is judged by its
      // row count like the other four verbs.
      for (std::string_view verb : {"INSERT", "UPDATE", "DELETE", "REPLACE", "WITH"}) {
        if (isKeyword(t, verb)) w.rowsOnly = true;
      }
    }
    if (t.quoted) continue;
    for (std::size_t i = 0; i < kRowTableNames.size(); ++i) {
      if (t.text.size() == kRowTableNames[i].size() && equalFoldASCII(t.text, kRowTableNames[i])) w.tables |= 1U << i;
    }
  }
  if (movesConversationRows(sql)) w.tables |= 1U << static_cast<unsigned>(RowTable::toolSteps);
  return w;
}

StatementWrites rowWritesOf(std::string_view sql) { return keptStatementAnswer<scanRowTableWrites>(sql); }

}  // namespace

unsigned rowTablesWritten(std::string_view sql) { return rowWritesOf(sql).tables; }

std::uint64_t rowTableGeneration(RowTable table) { return gGenerations[static_cast<std::size_t>(table)].load(); }

void bumpRowTables(unsigned mask) {
  for (std::size_t i = 0; i < gGenerations.size(); ++i) {
    if ((mask & (1U << i)) != 0) gGenerations[i].fetch_add(1);
  }
}

// With twelve tables the mask is (1 << 12) - 1 = 4095, one set bit for each.
void bumpAllRowTables() { bumpRowTables((1U << kRowTableNames.size()) - 1); }

// Collects or raises the tables of one finished statement. An INSERT into goal_modes inside a
// transaction sets pending_ to 1 << 2 = 4, and the generation of that table rises only when
// ended(true) follows. Raising it earlier would let another connection note a miss under the new
// generation before it could see the row.
void RowTableWriteWatch::statement(std::string_view sql, bool inTransaction, bool changed) {
  // A transaction a script began and ended ("COMMIT" through exec) has no ended() call.
  if (!inTransaction && pending_ != 0) bumpRowTables(std::exchange(pending_, 0U));
  const StatementWrites w = rowWritesOf(sql);
  // A statement with another first verb, such as DROP TABLE, counts even when nothing is reported
  // as changed, because rowsOnly is false for it.
  if (w.tables == 0 || (w.rowsOnly && !changed)) return;
  if (inTransaction) {
    pending_ |= w.tables;
  } else {
    bumpRowTables(w.tables);
  }
}

// After a rollback the collected tables are dropped without a raise: no other connection saw those
// rows, so the kept absences still hold.
void RowTableWriteWatch::ended(bool committed) {
  if (committed) bumpRowTables(pending_);
  pending_ = 0;
}

AbsentRows::AbsentRows(std::initializer_list<RowTable> tables, std::size_t capacity) : capacity_(capacity) {
  for (RowTable t : tables) tables_ |= 1U << static_cast<unsigned>(t);
}

std::uint64_t AbsentRows::generation() const {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < gGenerations.size(); ++i) {
    if ((tables_ & (1U << i)) != 0) sum += gGenerations[i].load();
  }
  return sum;
}

// The empty ticket for PostgreSQL makes noteAbsent return at once, so no key is kept for such a
// database and its lookups go on to the tables.
AbsentRows::Ticket AbsentRows::ticket(const Database& db) const {
  if (db.isPostgres()) return {};
  return {generation(), &db};
}

// True only if the database, the generation and the key all match. False means "unknown", not "a
// row exists", and the caller has to query. Outdated keys are not removed here; the next accepted
// note clears them.
bool AbsentRows::absent(const Database& db, std::string_view key) const {
  const std::uint64_t now = generation();
  std::lock_guard lk(mu_);
  return db_ == &db && generation_ == now && keys_.contains(key);
}

// Keeps a miss only if nothing changed since the ticket was taken. With a ticket of generation 7
// and a commit during the read that raises the sum to 8, the note is dropped, since the read may
// have missed the new row.
void AbsentRows::noteAbsent(const Ticket& ticket, std::string_view key) {
  if (ticket.db == nullptr) return;
  std::lock_guard lk(mu_);
  // Read under the lock: a note and a lookup of another thread see the generations in one order.
  if (ticket.generation != generation()) return;
  if (db_ != ticket.db || generation_ != ticket.generation) {
    keys_.clear();
    db_ = ticket.db;
    generation_ = ticket.generation;
  }
  // A full set takes no further keys and evicts none; it starts again empty with the first note
  // after a change.
  if (keys_.size() < capacity_) keys_.emplace(key);
}

}  // namespace kelto
