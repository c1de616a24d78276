// Cycle loops and goal mode: one idle tick of both dispatchers (dispatchCycleLoops and
// dispatchGoalWaits) over 10,000 waiting loops and 10,000 waiting goal modes, none due, beside
// their two selection queries run through the bare sqlite3 API; and the same with 16 of each due
// but not startable (the loops' agent lock cannot be read, the goals' queues are paused by the user).
//
//   cycles_goals_bench [folder]
#include <cstdio>
#include <sqlite3.h>
#include <string>

#include <fmt/format.h>

#include "bench_agent_db.hpp"
#include "turns/message_queue.hpp"
#include "work/cycle_loops.hpp"
#include "work/goal_mode.hpp"
#include "work/work_record.hpp"

namespace kelto {
namespace {

constexpr const char* kProgram = "cycles_goals_bench";

void exec(const std::string& sql) {
  if (auto r = agentDB()->exec(Context::background(), sql); !r) bench::die(kProgram, sql + ": " + r.error().text());
}

// Microseconds of one run of the statement with `now` bound, prepared once and every row read.
double rawQueryUs(sqlite3* db, std::string_view sql, sqlite3_int64 now, int n) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, std::string(sql).c_str(), -1, &st, nullptr) != SQLITE_OK)
    bench::die(kProgram, sqlite3_errmsg(db));
  const double us = bench::medianUs(n, [&] {
    sqlite3_bind_int64(st, 1, now);
    while (sqlite3_step(st) == SQLITE_ROW) (void)sqlite3_column_text(st, 0);
    sqlite3_reset(st);
  });
  sqlite3_finalize(st);
  return us;
}

int run(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  Config c = *config();
  c.standalone = true;
  publishConfig(c);
  const std::string path = bench::openAgentDB(kProgram, folder, "cycles-goals-bench");
  const std::int64_t now = workNow();
  exec(fmt::format(
      "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<10000) "
      "INSERT INTO session_meta(session_key) SELECT 'C' || i FROM n; "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<10000) "
      "INSERT INTO cycle_loops(session_key, name, instructions, cycle_no, interval_seconds, next_at, status, "
      "created_at, updated_at) SELECT 'C' || i, 'loop', 'check', 3, 1800, {0} + 60 + i, 'waiting', {0}, {0} FROM n; "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<10000) "
      "INSERT INTO goal_modes(session_key, goal, status, wait_until, started_at, updated_at) "
      "SELECT 'G' || i, 'goal', 'waiting', {0} + 60 + i, {0}, {0} FROM n; COMMIT",
      now));
  MessageQueueHooks hooks;
  hooks.agentLocked = [](const std::string&) -> Result<bool> { return fail("lock state unreadable"); };
  setMessageQueueHooks(std::move(hooks));

  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) bench::die(kProgram, "open");
  const auto tick = [] {
    dispatchCycleLoops();
    dispatchGoalWaits();
  };
  const auto bare = [&](int n) {
    return rawQueryUs(raw, dueCycleLoopsSQL(), now, n) + rawQueryUs(raw, dueGoalWaitsSQL(), now, n);
  };
  const double idle = bench::medianUs(500, tick);
  const double idleBare = bare(500);
  std::printf("idle tick, 10,000 waiting loops and 10,000 waiting goals: %.0f us; the two selections alone: %.0f us "
              "(%.2fx; %.3f%% of a core at one tick a second)\n",
              idle, idleBare, idle / idleBare, idle / 1e6 * 100);

  // 16 of each due: the loops' lock cannot be read, so each pass reads them and starts nothing;
  // the goals wait behind their users' pauses, which the selection itself leaves out.
  exec(fmt::format("UPDATE cycle_loops SET next_at={0} - 1 WHERE id <= 16", now));
  exec(fmt::format("UPDATE goal_modes SET wait_until={0} - 1 WHERE rowid <= 16", now));
  exec("INSERT INTO chat_queue_state(session_key, manual_paused, paused) SELECT session_key, 1, 1 FROM goal_modes "
       "WHERE rowid <= 16");
  const double due = bench::medianUs(200, tick);
  const double dueBare = bare(200);
  std::printf("tick with 16 due loops (lock unreadable) and 16 due goals (queue paused by the user): %.0f us; the "
              "two selections alone: %.0f us (%.2fx)\n",
              due, dueBare, due / dueBare);
  sqlite3_close(raw);
  setMessageQueueHooks({});
  bench::closeAgentDB(path);
  return 0;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) { return kelto::run(argc, argv); }
