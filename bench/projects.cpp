// Projects: the session tool filter over the standalone catalogue of a conversation in a project
// with a policy, beside the catalogue assembly alone; the projects list answer with 1,000
// projects and 10,000 conversations beside the raw list query on the sqlite3 C API; and message
// inserts through the store with the activity triggers beside the same inserts without them.
//
//   projects_bench [folder]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sqlite3.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/schema_steps.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/store.hpp"
#include "projects/project_routes.hpp"
#include "projects/project_schema.hpp"
#include "projects/project_store.hpp"
#include "support/recording_writer.hpp"
#include "tools/session_tool_filter.hpp"
#include "tools/tool_catalogue.hpp"

namespace kelto {
namespace {

// The attribute lets callers use a result straight after testing it, since a failed test never
// comes back. It holds only as long as bench::die does not return.
[[noreturn]] void die(const std::string& what) { bench::die("projects_bench", what); }

// The text may hold several statements, as the BEGIN to COMMIT batch in run does. It takes no
// bound values, so callers build them into the text.
void exec(const std::string& sql) {
  if (auto st = rawDatabaseExec(sql); !st) die(sql + ": " + st.error().text());
}

// These names must match the triggers that ensureProjectRetention creates. DROP TRIGGER without IF
// EXISTS fails on an unknown name and ends the run, while a trigger left off this list would keep
// firing in the rounds meant to run without it.
constexpr const char* kTriggers[] = {"session_retention_meta_insert",  "session_retention_message_insert",
                                     "session_retention_message_update", "session_retention_tool_finish",
                                     "session_retention_unarchive",      "session_retention_event_insert",
                                     "session_retention_event_update"};

int run(int argc, char** argv) {
  setLogDiscard(true);
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  // The process id keeps the folders of two runs at the same time apart.
  const std::string dir = folder + "/projects-bench-" + std::to_string(::getpid());
  if (!makeDirs(dir, 0700)) die("folder");
  Config cfg;
  cfg.dataDir = dir;
  cfg.standalone = true;
  // initAgentDB takes no path, so the config naming the data folder has to be published first;
  // part 2 opens agent.db in that same folder.
  publishConfig(cfg);
  if (auto st = initAgentDB(); !st) die(st.error().text());

  // 1. The filter beside the assembly.
  auto project = saveProjectWithModelSwitch(
      {.name = "Bench", .toolPolicy = ToolPolicy{.chatOnly = false, .blockMCP = {"*"}, .blockTools = {"shell", "web_fetch"}}});
  if (!project) die(project.error().text());
  // This row ties the conversation key to the project. The filter is given only the key, so the
  // row is its way to the policy.
  exec("INSERT INTO session_meta(session_key, project_id) VALUES('bench', '" + project->id + "')");
  // Assembled once outside the timing, so the filter figure covers filtering alone, with the same
  // input in every run.
  const auto tools = getToolDefinitionsForSession("bench");
  const double assembly = bench::medianUs(5'000, [] { (void)getToolDefinitionsForSession("bench"); });
  const double filter = bench::medianUs(5'000, [&] { (void)filterToolsForSession("bench", tools); });
  // The percentage is the filter's time as a share of the assembly: 10 us beside 200 us prints as
  // +5%.
  std::printf("catalogue of %zu tools: assembly %.1f us, filter %.1f us (+%.0f%%)\n", tools.size(), assembly,
              filter, 100.0 * filter / assembly);

  // 2. The list answer beside the raw query.
  exec("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1000) "
       "INSERT INTO projects(id, name, created_at, updated_at) "
       "SELECT printf('jp%04d', i), printf('Project %d', i), '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM n; "
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<10000) "
       "INSERT INTO session_meta(session_key, project_id) SELECT printf('webui:s%05d', i), "
       "printf('jp%04d', 1 + i % 1000) FROM n; COMMIT");
  // The handler is called directly with a recording writer, so no socket or HTTP parsing is in the
  // figure.
  const auto answer = bench::timeRequests(200, [] {
    http::Request r = testing::makeRequest("GET", "/ui/api/projects");
    testing::RecordingWriter w;
    uiHandleProjects(w, r);
    if (w.status() != 200) die("list answered " + std::to_string(w.status()));
  });
  sqlite3* db = nullptr;
  // A second, read-only connection to the same file; it sees the rows because the batch above was
  // committed.
  if (sqlite3_open_v2((dir + "/agent.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("open");
  sqlite3_stmt* stmt = nullptr;
  // The conversation count is a subquery run for each project row. Conversation i belongs to
  // project 1 + i % 1000, so each filled project has ten: jp0001 gets those with i = 1000, 2000
  // and so on up to 10000.
  const char* listSQL =
      "SELECT id, name, instructions, updated_at, COALESCE(mcp_scope,''), COALESCE(tool_policy,''), "
      "retention_action, retention_after_seconds, followup_suggestions, allow_model_switch, "
      "(SELECT COUNT(*) FROM session_meta s WHERE s.project_id=projects.id) FROM projects "
      "ORDER BY CASE WHEN sidebar_order IS NULL THEN 1 ELSE 0 END, sidebar_order, lower(name), created_at, id";
  if (sqlite3_prepare_v2(db, listSQL, -1, &stmt, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  const auto raw = bench::timeRequests(200, [&] {
    // A finished statement has to be reset before it runs again; on the first run this does
    // nothing.
    sqlite3_reset(stmt);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // The bound 11 is the number of columns in listSQL and must change with it. Reading each as
      // text makes SQLite fetch and convert the values and not just step over the rows.
      for (int i = 0; i < 11; ++i) (void)sqlite3_column_text(stmt, i);
    }
  });
  // The statement goes first, since sqlite3_close refuses with SQLITE_BUSY while one is still
  // open.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  std::printf("projects GET (1,000 projects, 10,000 conversations): median %.2f ms, p95 %.2f ms; raw query "
              "median %.2f ms, p95 %.2f ms (%.2fx)\n",
              answer.medianMs, answer.p95Ms, raw.medianMs, raw.p95Ms, answer.medianMs / raw.medianMs);

  // 3. Store inserts with and without the triggers, alternating rounds.
  const Context ctx = Context::background();
  int n = 0;
  // The helper's argument is ignored. n runs on across rounds and cycles through 10,000 keys: 0
  // gives s1, 9999 gives s10000 and 10000 gives s1 again.
  auto insert = [&](int) {
    if (auto st = saveMessage(ctx, "webui:s" + std::to_string(n++ % 10000 + 1), "user", "a message of some length");
        !st)
      die(st.error().text());
  };
  std::vector<double> with, without;
  // Every round measures both states, so the growth of the table from round to round weighs on
  // both medians and not on one alone.
  for (int round = 0; round < 3; ++round) {
    with.push_back(bench::insertsPerSecond(2.0, 1, insert));
    for (const char* t : kTriggers) exec(std::string("DROP TRIGGER ") + t);
    without.push_back(bench::insertsPerSecond(2.0, 1, insert));
    // Puts the dropped triggers back, so that the next round again starts with them and its DROP
    // statements find them.
    if (auto st = ensureProjectRetention(*agentDB()); !st) die(st.error().text());
  }
  const double w = bench::median(with), wo = bench::median(without);
  std::printf("store inserts: %.0f/s with the activity triggers, %.0f/s without (%.0f%%)\n", w, wo, 100.0 * w / wo);
  // The database is closed before its folder is removed. The error_code form of remove_all reports
  // a failure there without throwing, so it cannot spoil a finished run.
  closeDB();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) { return kelto::run(argc, argv); }
