// The work route's listing: GET latest=1 of one conversation whose plan has 50 tasks beside the
// plan's own queries (its row, its tasks, its unread events) through the bare sqlite3 API, and
// GET of a project with 50 plans beside the list query alone.
//
//   work_routes_bench [folder]
#include "work/work_routes.hpp"

#include <sqlite3.h>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_agent_db.hpp"
#include "support/recording_writer.hpp"

namespace kelto {
namespace {

constexpr const char* kProgram = "work_routes_bench";
constexpr int kRuns = 200;

void exec(const std::string& sql) {
  if (auto st = rawDatabaseExec(sql); !st) bench::die(kProgram, sql + ": " + st.error().text());
}

// Every row of the statement read once, prepared once: the median of kRuns runs in microseconds.
double rawUs(sqlite3* db, const std::vector<std::string>& statements) {
  std::vector<sqlite3_stmt*> prepared;
  for (const std::string& sql : statements) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      bench::die(kProgram, sqlite3_errmsg(db));
    prepared.push_back(st);
  }
  const double us = bench::medianUs(kRuns, [&] {
    for (sqlite3_stmt* st : prepared) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(st); ++c) (void)sqlite3_column_text(st, c);
      }
      sqlite3_reset(st);
    }
  });
  for (sqlite3_stmt* st : prepared) sqlite3_finalize(st);
  return us;
}

double routeUs(const std::string& query) {
  return bench::medianUs(kRuns, [&] {
    testing::RecordingWriter w;
    http::Request r = testing::makeRequest("GET", "/ui/api/work");
    r.rawQuery = query;
    uiHandleWork(w, r);
    if (w.statusOr200() != 200) bench::die(kProgram, w.body());
  });
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  using namespace kelto;
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  const std::string path = bench::openAgentDB(kProgram, folder, "work-routes");

  // One conversation with a plan of 50 tasks and 20 unread events.
  exec("INSERT INTO session_meta (session_key, title, project_id) VALUES ('webui:one', 'One', 'solo')");
  exec(
      "INSERT INTO agent_work (session_key, goal, requirements, criteria, status) VALUES ('webui:one', "
      "'Ship the quarterly report', 'figures from every team', 'reviewed by finance', 'running')");
  for (int i = 0; i < 50; ++i)
    exec(fmt::format(
        "INSERT INTO agent_tasks (work_id, owner_session, subject, description, status) VALUES (1, "
        "'webui:one', 'Step {0} of the report', 'Collect and check part {0}', '{1}')",
        i, i % 3 ? "completed" : "pending"));
  for (int i = 0; i < 20; ++i)
    exec(
        "INSERT INTO agent_work_events (work_id, kind, result) VALUES (1, 'completed', 'child finished its "
        "part')");

  // A project of 50 conversations with one plan each, five tasks per plan.
  for (int c = 0; c < 50; ++c) {
    const std::string key = fmt::format("webui:p{}", c);
    exec(fmt::format(
        "INSERT INTO session_meta (session_key, title, project_id) VALUES ('{}', 'Conv {}', 'P')", key, c));
    exec(fmt::format("INSERT INTO agent_work (session_key, goal, status) VALUES ('{}', 'Goal {}', 'paused')",
                     key, c));
    for (int t = 0; t < 5; ++t)
      exec(fmt::format(
          "INSERT INTO agent_tasks (work_id, owner_session, subject) SELECT MAX(id), '{}', 'task {}' "
          "FROM agent_work",
          key, t));
  }

  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    bench::die(kProgram, "open");
  const double oneRoute = routeUs("session_key=webui%3Aone&latest=1");
  const double oneRaw = rawUs(
      raw, {"SELECT * FROM agent_work WHERE id=1", "SELECT * FROM agent_tasks WHERE work_id=1 ORDER BY id",
            "SELECT * FROM agent_work_events WHERE work_id=1 AND id>0 ORDER BY id LIMIT 100"});
  const double projectRoute = routeUs("project_id=P");
  const double projectRaw = rawUs(
      raw, {"SELECT w.*, COALESCE(m.title,'') FROM agent_work w LEFT JOIN session_meta m ON "
            "m.session_key=w.session_key WHERE COALESCE(m.project_id,'')='P' ORDER BY w.id DESC LIMIT 51"});
  sqlite3_close(raw);

  fmt::print(
      "GET latest=1, plan of 50 tasks: {:.1f} us; its plan's queries alone: {:.1f} us (ratio {:.2f})\n",
      oneRoute, oneRaw, oneRoute / oneRaw);
  fmt::print("GET project of 50 plans: {:.1f} us; its list query alone: {:.1f} us (ratio {:.2f})\n",
             projectRoute, projectRaw, projectRoute / projectRaw);
  bench::closeAgentDB(path);
  return 0;
}
