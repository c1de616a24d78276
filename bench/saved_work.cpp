// Saved work: a task_update with a dependency and milestones beside the bare update statement;
// the recovery gate for a conversation without a plan and for one with 1,000 linked steps beside
// one indexed point read; and a file-watch poll of 64 due watches beside 64 bare fstatat calls.
//
//   saved_work_bench [folder]
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <string>
#include <sys/stat.h>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "bench_agent_db.hpp"
#include "core/request_context.hpp"
#include "work/task_board.hpp"
#include "work/work_files.hpp"
#include "work/work_record.hpp"
#include "work/work_services.hpp"

namespace kelto {
namespace {

constexpr const char* kProgram = "saved_work_bench";

void exec(const std::string& sql) {
  if (auto st = rawDatabaseExec(sql); !st) bench::die(kProgram, sql + ": " + st.error().text());
}

int run(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  Config c = *config();
  c.standalone = true;
  publishConfig(c);
  const std::string path = bench::openAgentDB(kProgram, folder, "saved-work-bench");
  const std::string dir = std::filesystem::path(path).parent_path().string();

  // 1. task_update beside the raw statement.
  for (const char* s : {R"({"subject":"A"})", R"({"subject":"B"})", R"({"subject":"C","blocked_by":[1,2]})"}) {
    if (auto r = executeTaskCreateScoped(s, "K"); !r) bench::die(kProgram, r.error().text());
  }
  int n = 0;
  const double update = bench::medianUs(500, [&] {
    const std::string in = fmt::format(
        R"({{"id":3,"progress":"step {}","blocked_by":[2],"milestones":[{{"id":"m1","title":"one","status":"completed","result":"ok"}},)"
        R"({{"id":"m2","title":"two","status":"in_progress"}},{{"id":"m3","title":"three {}","status":"pending"}}]}})",
        n, n % 2);
    ++n;
    if (auto r = executeTaskUpdateScoped(in, "K"); !r) bench::die(kProgram, r.error().text());
  });
  const double raw = bench::medianUs(500, [&] {
    if (!agentDB()->exec(Context::background(),
                         "UPDATE agent_tasks SET progress=?, updated_at=datetime('now') WHERE id=? AND owner_session=?",
                         dbArgs("raw " + std::to_string(n++), 3, "K")))
      bench::die(kProgram, "raw update");
  });
  std::printf("task_update with a dependency and 3 milestones: %.0f us; raw update statement: %.0f us (%.1fx)\n",
              update, raw, update / raw);

  // 2. The recovery gate.
  exec("INSERT INTO conversations(session_key, role, content) VALUES('K', 'user', 'go')");
  exec("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1000) "
       "INSERT INTO conversation_tool_steps(message_id, tool_name, status, payload) "
       "SELECT 1, 'shell', 'succeeded', '' FROM n; "
       "INSERT INTO agent_work_execution(step_id, work_id) SELECT id, 1 FROM conversation_tool_steps; COMMIT");
  const Context none = withSessionKeyValue(Context::background(), "nobody");
  const Context plan = withSessionKeyValue(Context::background(), "K");
  if (!checkWorkRecovery(plan, "file_write")) bench::die(kProgram, "gate refused");
  const double gateNone = bench::medianUs(20'000, [&] { (void)checkWorkRecovery(none, "file_write"); });
  const double gatePlan = bench::medianUs(5'000, [&] { (void)checkWorkRecovery(plan, "file_write"); });
  const double point = bench::medianUs(20'000, [&] {
    std::int64_t id = 0;
    (void)agentDB()->queryRow(Context::background(), "SELECT id FROM agent_work WHERE id=?", dbArgs(1), id);
  });
  std::printf("checkWorkRecovery: no plan %.1f us, plan with 1,000 linked steps %.1f us; indexed point read %.1f us\n",
              gateNone, gatePlan, point);

  // 3. The file poll: 8 waiting plans with 8 watches each, due again every pass.
  const std::string ws = dir + "/ws";
  std::filesystem::create_directories(ws);
  for (int f = 0; f < 8; ++f) {
    if (!writeFileExclusive(ws + "/f" + std::to_string(f), "x", 0600)) bench::die(kProgram, "file");
  }
  for (int p = 0; p < 8; ++p) {
    const std::string key = "W" + std::to_string(p);
    exec(fmt::format("INSERT INTO session_meta(session_key, workspace_dir) VALUES('{}', '{}')", key, ws));
    exec(fmt::format("INSERT INTO agent_work(session_key, goal, status) VALUES('{}', 'g', 'waiting_children')", key));
    for (int f = 0; f < 8; ++f) {
      // The current signature: the watch stays unready and is due again every 15 s.
      auto sig = workFileSignature(ws, "f" + std::to_string(f));
      if (!sig) bench::die(kProgram, sig.error().text());
      exec(fmt::format("INSERT INTO work_file_watches(work_id, path, condition, workspace, signature) "
                       "SELECT id, 'f{}', 'changed', '{}', '{}' FROM agent_work WHERE session_key='{}'",
                       f, ws, *sig, key));
    }
  }
  FakeClock clock;
  clock.advance(std::chrono::hours(24 * 365 * 60));
  setWorkClockForTesting(&clock);
  const double poll = bench::medianUs(300, [&] {
    pollWorkFiles();
    clock.advance(std::chrono::seconds(15));
  });
  const int root = ::open(ws.c_str(), O_PATH | O_DIRECTORY);
  const double stats = bench::medianUs(300, [&] {
    struct stat st {};
    for (int i = 0; i < 64; ++i) (void)::fstatat(root, ("f" + std::to_string(i % 8)).c_str(), &st, 0);
  });
  ::close(root);
  setWorkClockForTesting(nullptr);
  std::int64_t polled = 0;
  (void)agentDB()->queryRow(Context::background(), "SELECT COUNT(*) FROM work_file_watches WHERE checked_at>0 AND ready=0",
                            {}, polled);
  std::printf("pollWorkFiles, %lld due watches: %.0f us; 64 fstatat: %.1f us\n", static_cast<long long>(polled), poll,
              stats);
  bench::closeAgentDB(path);
  return 0;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) { return kelto::run(argc, argv); }
