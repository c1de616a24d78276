// Project retention and snippets: a pass over 10,000 conversations of which none is due beside
// its due query alone; one purge of a conversation with 5,000 rows beside the sixteen deletes run
// bare in one transaction; the snippet list with 200 snippets in each scope beside its query.
//
//   retention_bench [folder]
#include <chrono>
#include <cstdio>
#include <string>

#include "bench_agent_db.hpp"
#include "bench_util.hpp"
#include "processes/project_retention.hpp"
#include "projects/chat_snippets.hpp"
#include "support/recording_writer.hpp"

namespace kelto {
namespace {

constexpr const char* kProgram = "retention_bench";

// Values are bound through args, in the order of the question marks; a statement without any can
// leave them out.
void exec(const std::string& sql, const DBArgs& args = {}) {
  if (auto r = agentDB()->exec(Context::background(), sql, args); !r) bench::die(kProgram, sql + ": " + r.error().text());
}

// SQLite finds rows as they are stepped through, so the loop to the end is what makes the whole
// query run. The column values are not read.
void drain(std::string_view sql, const DBArgs& args) {
  auto rows = agentDB()->query(Context::background(), sql, args);
  if (!rows) bench::die(kProgram, rows.error().text());
  while (rows->next()) {
  }
}

// Conversation rows of one key, written in one statement.
void fill(const std::string& key, int n) {
  // The conversation row comes before its messages, so anything that updates it on a message
  // insert finds it there.
  exec("INSERT INTO session_meta(session_key, project_id) VALUES(?, 'jp')", dbArgs(key));
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?) "
       "INSERT INTO conversations(session_key, role, content, created_at) "
       "SELECT ?, 'user', 'message ' || i, '2001-01-01 00:00:00' FROM n",
       dbArgs(n, key));
  // Runs last because inserting messages can move the activity time. With the project's 86,400
  // seconds, 2001-01-01 (978307200) becomes due at 978393600, long before now, so a purge has work
  // to do.
  exec("UPDATE session_meta SET last_activity_at='2001-01-01 00:00:00' WHERE session_key=?", dbArgs(key));
}

// Every statement takes the conversation key as its one bound value, which lets the loop in run
// treat them alike. The session_meta row goes last, after the rows that carry its key.
constexpr const char* kSixteen[] = {
    "DELETE FROM session_subagents WHERE session_key=?",
    "DELETE FROM chat_message_queue WHERE session_key=?",
    "DELETE FROM chat_queue_state WHERE session_key=?",
    "DELETE FROM conversations WHERE session_key=?",
    "DELETE FROM conversations_deleted WHERE session_key=?",
    "DELETE FROM conversation_compactions WHERE session_key=?",
    "DELETE FROM conversation_tool_steps_deleted WHERE session_key=?",
    "DELETE FROM tool_execution_audit WHERE session_key=?",
    "DELETE FROM secret_requests WHERE session_key=?",
    "DELETE FROM user_input_requests WHERE session_key=?",
    "DELETE FROM tool_round_requests WHERE session_key=?",
    "DELETE FROM session_template_locks WHERE session_key=?",
    "DELETE FROM session_meta WHERE session_key=?",
};

int run(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  const std::string path = bench::openAgentDB(kProgram, folder, "retention-bench");
  // One moment is used for every pass, purge and query below, so the timed pass and the bare query
  // judge the same rows against the same time.
  const SysTime now = std::chrono::system_clock::now();
  const std::int64_t unixNow = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();

  // 1. A pass with nothing due.
  exec("INSERT INTO projects(id, name, created_at, updated_at, retention_action, retention_after_seconds) "
       "VALUES('jp', 'P', 'x', 'x', 'purge', 86400)");
  // The activity time is the present and the project waits 86,400 seconds, so none of these falls
  // due before a day has passed, and each timed pass finds the same state.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<10000) "
       "INSERT INTO session_meta(session_key, project_id, last_activity_at) "
       "SELECT 'webui:s' || i, 'jp', datetime('now') FROM n");
  // A row is due when its last activity plus the waiting time is not after the bound time. The
  // second condition drops archived conversations only where the action is to archive; for delete
  // and purge an archived one still counts.
  const std::string due =
      "SELECT m.session_key FROM session_meta m JOIN projects p ON p.id=m.project_id\n"
      " WHERE p.retention_action IN ('archive','delete','purge') AND p.retention_after_seconds>=60\n"
      " AND (p.retention_action!='archive' OR COALESCE(m.archived,0)=0)\n"
      " AND unixepoch(m.last_activity_at)+p.retention_after_seconds<=? ORDER BY m.last_activity_at";
  // No row matches, so this is the cost of searching the 10,000 conversations, with nothing to
  // hand back.
  const double query = bench::medianUs(200, [&] { drain(due, dbArgs(unixNow)); });
  const double pass = bench::medianUs(200, [&] {
    if (auto st = runProjectRetention(now); !st) bench::die(kProgram, st.error().text());
  });
  std::printf("pass over 10000 conversations, none due: %.1f us; due query alone %.1f us (%.2fx)\n", pass, query,
              pass / query);

  // 2. One purge of 5,000 rows beside the bare deletes.
  constexpr int kRuns = 7;
  std::vector<double> purges, bare;
  for (int i = 0; i < kRuns; ++i) {
    // A purge can be done only once per conversation, so each run makes two new keys, one for the
    // store's purge and one of equal size for the bare deletes.
    const std::string a = "purge:" + std::to_string(i), b = "bare:" + std::to_string(i);
    // Both are filled before the first clock reading, which keeps the inserts out of both times.
    fill(a, 5000);
    fill(b, 5000);
    auto t0 = std::chrono::steady_clock::now();
    // Takes the full path for one conversation, with the same now as the passes above; the
    // project's action, purge, applies to it.
    if (auto st = retainProjectSession(a, now); !st) bench::die(kProgram, st.error().text());
    auto t1 = std::chrono::steady_clock::now();
    // The bare time runs from t1 to t2 and so includes opening the transaction and committing it,
    // not just the deletes.
    auto tx = agentDB()->begin(Context::background());
    if (!tx) bench::die(kProgram, tx.error().text());
    for (const char* sql : kSixteen) {
      if (auto r = tx->exec(Context::background(), sql, dbArgs(b)); !r) bench::die(kProgram, r.error().text());
    }
    if (auto st = tx->commit(); !st) bench::die(kProgram, st.error().text());
    auto t2 = std::chrono::steady_clock::now();
    purges.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    bare.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const double purge = bench::median(purges), deletes = bench::median(bare);
  std::printf("purge of 5000 rows: %.2f ms; the deletes bare %.2f ms (%.2fx)\n", purge, deletes, purge / deletes);

  // 3. The snippet list.
  exec("INSERT INTO session_meta(session_key, project_id) VALUES('webui:k', 'jp')");
  for (const char* scope : {"global", "project", "session"}) {
    // scope is a plain character pointer, so it is made a string before comparing; a bare == would
    // compare addresses. Global snippets have an empty owner, project ones the project id and
    // session ones the conversation key.
    const std::string owner = std::string(scope) == "global" ? "" : std::string(scope) == "project" ? "jp" : "webui:k";
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200) "
         "INSERT INTO chat_snippets(scope, owner, title, body, color) SELECT ?, ?, 'Snippet ' || i, "
         "'Hello {{name}}, about {{topic}}', 'teal' FROM n",
         dbArgs(scope, owner));
  }
  // The conversation webui:k belongs to project jp, so this one key reaches all three scopes: 3 x
  // 200 = 600 snippets.
  const double get = bench::medianUs(500, [] {
    http::Request r = testing::makeRequest("GET", "/ui/api/snippets");
    r.rawQuery = "session_key=webui:k";
    testing::RecordingWriter w;
    uiHandleSnippets(w, r);
    if (w.status() != 200) bench::die(kProgram, "list answered " + std::to_string(w.status()));
  });
  // The owners are bound directly here, the project first and then the conversation, so looking up
  // the project of the conversation is not part of this figure.
  const double list = bench::medianUs(500, [] {
    drain("SELECT id, version, scope, owner, title, body, color, fields_json FROM chat_snippets WHERE "
          "(scope='global' OR (scope='project' AND owner=?) OR (scope='session' AND owner=?)) ORDER BY CASE scope "
          "WHEN 'global' THEN 0 WHEN 'project' THEN 1 ELSE 2 END, id",
          dbArgs("jp", "webui:k"));
  });
  std::printf("snippet GET with 600 snippets: median %.1f us; list query alone %.1f us (%.2fx)\n", get, list,
              get / list);
  // Takes the path that openAgentDB returned at the start, after the last query has finished.
  bench::closeAgentDB(path);
  return 0;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) { return kelto::run(argc, argv); }
