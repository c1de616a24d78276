// Saved work: a task_update with a dependency and milestones beside the bare update statement;
// the recovery gate for a conversation without a plan and for one with 1,000 linked steps beside
// one indexed point read; a file-watch poll of 64 due watches beside 64 bare fstatat calls; one
// dispatcher pass over 10,000 plans (256 due, none startable) beside its selection query through
// the sqlite3 API, and an idle pass; the saved-work prompt of a plan with 200 tasks and 100 unread
// events beside the bare reads of its rows; and, through a running agent, the time from a
// work_yield to the continuation's first model request beside a plain turn's start.
//
//   saved_work_bench [folder]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "bench_agent_db.hpp"
#include "bench_webui_agent.hpp"
#include "core/request_context.hpp"
#include "turns/message_queue.hpp"
#include "work/task_board.hpp"
#include "work/work_dispatch.hpp"
#include "work/work_files.hpp"
#include "work/work_prompt.hpp"
#include "work/work_record.hpp"
#include "work/work_services.hpp"

namespace kelto {
namespace {

constexpr const char* kProgram = "saved_work_bench";

// Accepts several statements in one text, which the BEGIN to COMMIT batches below need; values
// have to be written into the text.
void exec(const std::string& sql) {
  if (auto st = rawDatabaseExec(sql); !st) bench::die(kProgram, sql + ": " + st.error().text());
}

// Microseconds of one run of the statement through the bare sqlite3 API, prepared once and every
// row read: the median of n runs.
double rawQueryUs(sqlite3* db, const std::string& sql, const std::vector<sqlite3_int64>& ints,
                  const std::vector<std::string>& texts, int n) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    bench::die(kProgram, sqlite3_errmsg(db));
  const double us = bench::medianUs(n, [&] {
    // Parameter numbers start at 1 and run on from the integers to the texts, so in the SQL all
    // integer placeholders must come before the text ones.
    int at = 1;
    for (sqlite3_int64 v : ints) sqlite3_bind_int64(st, at++, v);
    // SQLITE_STATIC makes SQLite keep the pointer without copying. That holds here because the
    // caller's vector outlives the statement, which is finalized before the return.
    for (const std::string& t : texts) sqlite3_bind_text(st, at++, t.c_str(), -1, SQLITE_STATIC);
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        // Integers are read as integers, so the figure does not include turning them into text;
        // every other type is read as text.
        if (sqlite3_column_type(st, c) == SQLITE_INTEGER) {
          (void)sqlite3_column_int64(st, c);
        } else {
          (void)sqlite3_column_text(st, c);
        }
      }
    }
    // Without the reset, the next run's bind calls would fail with SQLITE_MISUSE, as a statement
    // that has been stepped cannot take new values.
    sqlite3_reset(st);
  });
  sqlite3_finalize(st);
  return us;
}

// The caller owns the connection and closes it. Being separate from the agent's own, it sees
// committed rows only.
sqlite3* openRaw(const std::string& path) {
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    bench::die(kProgram, "open");
  return raw;
}

// 4. 10,000 plans in their own conversations: every 39th continuing (256 due); 1,000 waiting for
// their children with the fallback deadline ahead; 1,000 paused; the rest completed. None can start,
// since the agent lock cannot be read: each due plan costs its point reads and is left for a later
// tick, writing nothing.
void dispatchPass(const std::string& path) {
  // Five minutes ahead, so that the fallback deadline of the waiting plans does not pass while the
  // measurements run.
  const std::int64_t later = workNow() + 300;
  // The CASE tests i%39 first, so a row that fits two branches is continuing: 351 = 9 x 39 also
  // ends in 1. The doubled braces of the checkpoint become single ones in the SQL, and the one
  // real placeholder takes the deadline.
  exec(fmt::format(
      "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<10000) "
      "INSERT INTO session_meta(session_key) SELECT 'D' || i FROM n; "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<10000) "
      "INSERT INTO agent_work(session_key, goal, status, checkpoint, wake_children, wake_at) SELECT 'D' || i, "
      "'goal ' || i, CASE WHEN i%39=0 THEN 'continuing' WHEN i%10=1 THEN 'waiting_children' WHEN i%10=2 THEN "
      "'paused' ELSE 'completed' END, '{{\"next_action\":\"go on\"}}', i%10=1, CASE WHEN i%10=1 THEN {} ELSE 0 "
      "END FROM n; COMMIT",
      later));
  MessageQueueHooks hooks;
  // The hook answers with an error instead of yes or no. A due plan therefore stays as it is, and
  // all 50 passes find the same 256.
  hooks.agentLocked = [](const std::string&) -> Result<bool> { return fail("lock state unreadable"); };
  setMessageQueueHooks(std::move(hooks));
  const double pass = bench::medianUs(50, [] { dispatchDurableWork(); });

  sqlite3* raw = openRaw(path);
  sqlite3_stmt* st = nullptr;
  // Becomes true only when both tables exist, that is when the count is 2; a failed query leaves
  // it false. The value chooses the form of the selection SQL.
  bool children = false;
  if (sqlite3_prepare_v2(raw,
                         "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                         "('session_subagents','session_subagent_context')",
                         -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    children = sqlite3_column_int(st, 0) == 2;
  sqlite3_finalize(st);
  const std::int64_t now = workNow();
  // The text comes from the function that builds the selection, so the bare figure follows any
  // change to that query. It has three integer placeholders, each bound to the current time below.
  const std::string select = durableWorkSelectionSQL(children);
  const double query = rawQueryUs(raw, select, {now, now, now}, {}, 50);
  // Counted from the table, so the printed number is what is stored and not what the fill was
  // meant to give.
  std::int64_t due = 0;
  (void)agentDB()->queryRow(Context::background(),
                            "SELECT COUNT(*) FROM agent_work WHERE status='continuing'", {}, due);
  std::printf(
      "dispatcher pass, 10,000 plans, %lld due, none startable: %.2f ms; its selection alone: %.2f ms "
      "(%.2fx)\n",
      static_cast<long long>(due), pass / 1000, query / 1000, pass / query);

  // An idle pass: nothing due.
  exec("UPDATE agent_work SET status='paused' WHERE status='continuing'");
  // The same hooks are still set, but no plan is continuing now, so what remains is the selection
  // and the judging of waiting plans.
  const double idle = bench::medianUs(200, [] { dispatchDurableWork(); });
  const double idleQuery = rawQueryUs(raw, select, {now, now, now}, {}, 200);
  std::int64_t waiting = 0;
  (void)agentDB()->queryRow(Context::background(), "SELECT COUNT(*) FROM agent_work WHERE status='waiting_children'",
                            {}, waiting);
  // The share assumes one pass a second: 500 us of 1,000,000 is 0.05% of a core.
  std::printf("idle pass, %lld waiting: %.0f us (%.3f%% of a core at one pass a second); selection alone: %.0f us\n",
              static_cast<long long>(waiting), idle, idle / 1e6 * 100, idleQuery);
  // Each waiting plan's condition is judged on every pass: three times as many.
  exec(fmt::format("UPDATE agent_work SET status='waiting_children', wake_children=1, wake_at={} WHERE "
                   "status='completed' AND id%10 IN (3,4)",
                   later));
  (void)agentDB()->queryRow(Context::background(), "SELECT COUNT(*) FROM agent_work WHERE status='waiting_children'",
                            {}, waiting);
  // Only the number of waiting plans differs from the idle pass above, so the difference between
  // the two figures is the cost of the added ones.
  const double busier = bench::medianUs(200, [] { dispatchDurableWork(); });
  std::printf("idle pass, %lld waiting: %.0f us (%.3f%% of a core)\n", static_cast<long long>(waiting), busier,
              busier / 1e6 * 100);
  sqlite3_close(raw);
  // The hooks are shared by the whole process, so empty ones are put back; otherwise the failing
  // lock check would stay in force for whatever runs next.
  setMessageQueueHooks({});
}

// 5. The section of a plan with 200 tasks (150 open) and 100 events past its cursor.
void workPrompt(const std::string& path) {
  exec("INSERT INTO session_meta(session_key) VALUES('P')");
  exec(
      "INSERT INTO agent_work(session_key, goal, requirements, criteria, status, checkpoint) "
      "VALUES('P', "
      "'Move the service to the new cluster', 'No downtime', 'Every check passes', 'running', "
      "'{\"verified\":[\"staging moved\"],\"remaining\":[\"production\"],\"next_action\":\"drain node 3\","
      "\"blockers\":[],\"artifacts\":[\"plan.md\"],\"execution_ids\":[]}')");
  // The tasks and events refer to the plan by id, and earlier parts have added plans too, so the
  // id is looked up.
  std::int64_t plan = 0;
  (void)agentDB()->queryRow(Context::background(), "SELECT id FROM agent_work WHERE session_key='P'", {},
                            plan);
  // The same plan id is used in both inserts through {0}. Every fourth task is completed: 50 of
  // 200, which leaves 150 open.
  exec(fmt::format(
      "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200) "
      "INSERT INTO agent_tasks(subject, description, status, owner_session, work_id) SELECT 'Task ' || i "
      "|| ': move service ' || i, 'Details of step ' || i, CASE WHEN i%4=0 THEN 'completed' ELSE "
      "'pending' END, 'P', {0} FROM n; "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<100) "
      "INSERT INTO agent_work_events(work_id, kind, child_session, result) SELECT {0}, 'completed', "
      "'subagent:c' || i, 'Child ' || i || ' finished its part of the move; every check passed.' FROM n; "
      "COMMIT",
      plan));
  // Built once before timing: an empty section would mean the plan was not found and the timing
  // would say nothing. Its size is printed with the result.
  const std::string section = durableWorkPrompt("P");
  if (section.empty()) bench::die(kProgram, "no prompt section");
  const double prompt = bench::medianUs(500, [] { (void)durableWorkPrompt("P"); });
  sqlite3* raw = openRaw(path);
  // The sum of three separate medians, one for each table. The bound id>0 stands for a cursor that
  // has read nothing, so all 100 events are returned.
  const double rows =
      rawQueryUs(raw, "SELECT * FROM agent_work WHERE session_key=? AND status NOT IN ('completed','cancelled')", {},
                 {"P"}, 500) +
      rawQueryUs(raw, "SELECT * FROM agent_tasks WHERE work_id=? ORDER BY id", {plan}, {}, 500) +
      rawQueryUs(raw, "SELECT * FROM agent_work_events WHERE work_id=? AND id>0 ORDER BY id LIMIT 100", {plan}, {}, 500);
  sqlite3_close(raw);
  std::printf(
      "durableWorkPrompt, 200 tasks and 100 unread events (%zu bytes): %.0f us; bare reads of its rows: %.0f "
      "us\n",
      section.size(), prompt, rows);
}

// 6. A running agent: work_start, a checkpoint and work_yield, then the continuation's first
// request, each time in a fresh conversation; beside it a plain turn from its POST to its request.
void yieldToContinuation(const std::string& folder) {
  using namespace std::chrono_literals;
  using testing::openai::StreamBuilder;
  // Holds the running agent, the fake model server and their folder, which the lambdas below share
  // through references.
  bench::WebUIAgent b;
  bench::startWebUIAgent(b, kProgram, folder, "saved-work-yield");
  // Makes a model answer that calls one tool, with the arguments as JSON text; it ends with the
  // finish reason tool_calls, while a plain text answer ends with stop.
  const auto call = [](const char* name, const std::string& args) {
    return StreamBuilder("fake-1").toolCall(0, "c1", name, {args}).finish("tool_calls").done().response();
  };
  const auto text = [](const std::string& t) {
    return StreamBuilder("fake-1").content({t}).finish("stop").done().response();
  };
  // Recorded requests are cleared before a new script is set, so the indexes into turns() start at
  // 0 for each conversation. The answers are given out in the order listed.
  const auto answer = [&](std::vector<testing::ScriptedResponse> answers) {
    b.fake->clearRequests();
    b.fake->route("POST", std::string(testing::openai::kChatPath),
                  testing::openai::besideTitles(testing::sequence(std::move(answers))));
  };
  // Sends one user message to the agent's chat address. noProxy keeps a proxy set in the
  // environment out of this local call. Only a failed fetch ends the run; the status is not looked
  // at.
  const auto chat = [&](const std::string& key, const std::string& message) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = b.url("/chat");
    req.headers.add("Authorization", "Bearer T");
    req.body = dumpJSON(nlohmann::json{{"message", message}, {"session_key", key}});
    req.options.noProxy = true;
    if (!http::fetch(Context::background(), std::move(req), 1 << 22)) bench::die(kProgram, "chat");
  };
  const auto turns = [&] { return testing::openai::turnRequests(*b.fake); };
  std::vector<double> yields, plain;
  // The fixed seed gives the same series of waits on every run of the program.
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    // Yields land anywhere between two ticks, not always just after one.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 999)(random)));
    // Four model requests are expected, one for each answer: 0 gets work_start, 1 the checkpoint,
    // 2 the yield, and 3 is the continuation's first, answered with plain text.
    answer({call("work_start", R"({"goal":"Ship","requirements":"none","acceptance_criteria":"done"})"),
            call("work_checkpoint", R"({"checkpoint":{"verified":[],"remaining":[],"next_action":"finish",)"
                                    R"("blockers":[],"artifacts":[],"execution_ids":[]}})"),
            call("work_yield", R"({"mode":"continue"})"), text("finished")});
    chat("Y" + std::to_string(round), "start");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The chat call can return before the continuation begins, so the recorded requests are polled
    // every millisecond, for at most ten seconds. On a timeout the agent's log is printed, as it
    // is the best clue to what went wrong.
    while (turns().size() < 4) {
      if (std::chrono::steady_clock::now() > deadline)
        bench::die(kProgram, "no continuation: " + b.agent->log());
      std::this_thread::sleep_for(1ms);
    }
    const auto sent = turns();
    // Runs from the arrival of the request answered with work_yield to the arrival of the next
    // one. It thus covers sending that answer, running the tool and waiting for the dispatcher.
    yields.push_back(std::chrono::duration<double, std::milli>(sent[3].at - sent[2].at).count());

    // Setting the new script also clears the four requests just read, so at(0) below is the
    // request of the plain turn.
    answer({text("hi")});
    // Read before the POST, so the plain figure covers the agent's whole way from receiving the
    // message to asking the model.
    const auto start = std::chrono::steady_clock::now();
    chat("Q" + std::to_string(round), "hello");
    plain.push_back(std::chrono::duration<double, std::milli>(turns().at(0).at - start).count());
  }
  // Sorted so that the maximum is the last element and the median can be picked by index; with 20
  // values, index 10 is the upper of the two middle ones.
  std::sort(yields.begin(), yields.end());
  std::printf(
      "work_yield to the continuation's first model request, 20 yields: median %.0f ms, max %.0f ms; a "
      "plain turn's POST to its model request: median %.1f ms\n",
      yields[yields.size() / 2], yields.back(), bench::median(plain));
  // The agent is stopped before its folder is removed, so that it is no longer writing there.
  b.agent.reset();
  std::filesystem::remove_all(b.dir);
}

int run(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  // Only the standalone flag of the current config is changed, and it is published before the
  // database opens.
  Config c = *config();
  c.standalone = true;
  publishConfig(c);
  const std::string path = bench::openAgentDB(kProgram, folder, "saved-work-bench");
  const std::string dir = std::filesystem::path(path).parent_path().string();

  // 1. task_update beside the raw statement.
  for (const char* s : {R"({"subject":"A"})", R"({"subject":"B"})", R"({"subject":"C","blocked_by":[1,2]})"}) {
    // In this new database the tasks get the ids 1, 2 and 3 in order. The third names the first
    // two as blockers, and the timed updates address it as id 3.
    if (auto r = executeTaskCreateScoped(s, "K"); !r) bench::die(kProgram, r.error().text());
  }
  int n = 0;
  const double update = bench::medianUs(500, [&] {
    // Every call changes the row: the progress text counts up, and the title of the third
    // milestone switches between 0 and 1. An update that stored nothing new could otherwise be
    // cheaper than a real one.
    const std::string in = fmt::format(
        R"({{"id":3,"progress":"step {}","blocked_by":[2],"milestones":[{{"id":"m1","title":"one","status":"completed","result":"ok"}},)"
        R"({{"id":"m2","title":"two","status":"in_progress"}},{{"id":"m3","title":"three {}","status":"pending"}}]}})",
        n, n % 2);
    ++n;
    if (auto r = executeTaskUpdateScoped(in, "K"); !r) bench::die(kProgram, r.error().text());
  });
  // Writes the same row under the same owner as the full update, and n goes on counting, so the
  // progress text is new each time here too.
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
  // The gate finds the conversation through the key in the context; no conversation here is called
  // nobody, which gives the case without a plan.
  const Context none = withSessionKeyValue(Context::background(), "nobody");
  const Context plan = withSessionKeyValue(Context::background(), "K");
  // Checked once before timing, because a refusal could return early and would then be timed in
  // place of the full check.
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
    // The files are written once and then left alone, so the signatures taken from them below stay
    // true for every poll.
    if (!writeFileExclusive(ws + "/f" + std::to_string(f), "x", 0600)) bench::die(kProgram, "file");
  }
  // Eight plans with eight watches each make 64, the same number as the fstatat calls beside them.
  // All plans watch the same eight files.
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
  // The agent's file polling runs on this clock, moved far ahead at the start. Each pass then adds
  // 15 seconds, which makes all watches due again without any waiting.
  FakeClock clock;
  clock.advance(std::chrono::hours(24 * 365 * 60));
  setWorkClockForTesting(&clock);
  const double poll = bench::medianUs(300, [&] {
    pollWorkFiles();
    clock.advance(std::chrono::seconds(15));
  });
  // O_PATH gives a descriptor that serves only as a starting point for paths, which is all fstatat
  // needs to find the names inside the folder.
  const int root = ::open(ws.c_str(), O_PATH | O_DIRECTORY);
  const double stats = bench::medianUs(300, [&] {
    struct stat st {};
    // i % 8 goes through the eight files eight times, for 64 calls.
    for (int i = 0; i < 64; ++i) (void)::fstatat(root, ("f" + std::to_string(i % 8)).c_str(), &st, 0);
  });
  ::close(root);
  // The fake clock is a local variable, so its pointer must not stay registered after this
  // function; the dispatcher part below also needs the real time.
  setWorkClockForTesting(nullptr);
  // Counts the watches that were checked and are still not ready. It confirms that the polls did
  // reach them and that none fired and dropped out of the later passes.
  std::int64_t polled = 0;
  (void)agentDB()->queryRow(Context::background(), "SELECT COUNT(*) FROM work_file_watches WHERE checked_at>0 AND ready=0",
                            {}, polled);
  std::printf("pollWorkFiles, %lld due watches: %.0f us; 64 fstatat: %.1f us\n", static_cast<long long>(polled), poll,
              stats);
  // Clears away the file watches and pauses their plans, so that they add nothing to the
  // dispatcher passes measured next.
  exec("DELETE FROM work_file_watches; UPDATE agent_work SET status='paused' WHERE session_key LIKE 'W%'");

  dispatchPass(path);
  workPrompt(path);
  // The in-process database is closed before the last part, which starts an agent of its own under
  // the same parent folder.
  bench::closeAgentDB(path);
  yieldToContinuation(folder);
  return 0;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) { return kelto::run(argc, argv); }
