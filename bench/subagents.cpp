// Subagents on SQLite: one spawn_subagent call through the tool gate to its commit, beside the
// same rows written as one raw sqlite3 transaction in the same run; and the search of a 32 MB
// report beside one plain lower-cased std::string::find pass over it.
//
//   subagents_bench [folder]
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "app/wiring.hpp"
#include "base/context.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "bench_agent_db.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "core/request_context.hpp"
#include "subagents/subagent_results.hpp"
#include "tools/tool_services.hpp"

namespace kelto {
namespace {

using bench::median;
using Steady = std::chrono::steady_clock;
constexpr const char* kProgram = "subagents_bench";
[[noreturn]] void die(const std::string& what) { bench::die(kProgram, what); }

constexpr int kSpawns = 200;

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Each spawn gets a parent of its own, so no limit is reached.
double spawnUs() {
  std::vector<double> us;
  for (int i = 0; i < kSpawns; ++i) {
    const Context ctx = withSessionKeyValue(Context::background(), "webui:bench-" + std::to_string(i));
    const auto start = Steady::now();
    ToolCallResult r = executeToolGated(ctx, "spawn_subagent", R"({"title":"Bench","instruction":"do the work"})");
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
    if (r.error) die("spawn: " + r.error->text());
  }
  return median(us);
}

void execRaw(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string what = err != nullptr ? err : "?";
    sqlite3_free(err);
    die(std::string("raw: ") + what);
  }
}

// The spawn's statements with fixed values, prepared once, in one transaction per spawn.
double rawUs(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("open raw");
  execRaw(db, "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000; PRAGMA synchronous=FULL");
  const std::vector<std::string> statements = {
      "UPDATE session_subagents SET status=status WHERE parent_session=?1",
      "INSERT INTO session_meta(session_key) VALUES(?1) ON CONFLICT(session_key) DO NOTHING",
      "INSERT INTO session_meta(session_key, archived, title, title_src, model, workspace_dir, followup_suggestions) "
      "VALUES(?2,0,'Bench',0,'m','/w',0)",
      "INSERT INTO session_template_locks(session_key, policy) VALUES(?2,'{\"project_locked\":true}')",
      "INSERT INTO session_subagents(session_key, parent_session, title, timeout_seconds) VALUES(?2,?1,'Bench',0)",
      "INSERT INTO session_subagent_context(session_key, context) VALUES(?2,'{\"access\":\"inherit\"}')",
      "INSERT INTO chat_message_queue(id, session_key, body) VALUES('delegate:'||?2, ?2, 'do the work')",
      "INSERT INTO chat_queue_state(session_key) VALUES(?2)",
      "INSERT INTO agent_work(session_key, goal) VALUES(?1, 'Bench')",
      "INSERT INTO agent_tasks(owner_session, work_id, subject, description, status, child_session) "
      "VALUES(?1, last_insert_rowid(), 'Bench', 'do the work', 'in_progress', ?2)",
  };
  std::vector<sqlite3_stmt*> prepared;
  for (const std::string& s : statements) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, s.c_str(), -1, &st, nullptr) != SQLITE_OK) die(std::string("prepare: ") + sqlite3_errmsg(db));
    prepared.push_back(st);
  }
  std::vector<double> us;
  for (int i = 0; i < kSpawns; ++i) {
    const std::string parent = "webui:raw-" + std::to_string(i), child = "subagent:raw-" + std::to_string(i);
    const auto start = Steady::now();
    execRaw(db, "BEGIN IMMEDIATE");
    for (sqlite3_stmt* st : prepared) {
      sqlite3_reset(st);
      sqlite3_bind_text(st, 1, parent.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_bind_parameter_count(st) >= 2) sqlite3_bind_text(st, 2, child.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) != SQLITE_DONE) die(std::string("step: ") + sqlite3_errmsg(db));
    }
    execRaw(db, "COMMIT");
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
  }
  for (sqlite3_stmt* st : prepared) sqlite3_finalize(st);
  sqlite3_close(db);
  return median(us);
}

// About 32 MB of report lines with the query's words here and there.
std::string bigReport() {
  static const std::vector<std::string> words = {"Delta", "report", "Finding", "config", "server", "latency",
                                                 "cache", "Owner",  "policy",  "token",  "retry",  "value"};
  std::mt19937 rng(7);
  std::string out;
  out.reserve(32u << 20);
  while (out.size() < (32u << 20) - 200) {
    const std::size_t n = 8 + rng() % 10;
    for (std::size_t i = 0; i < n; ++i) {
      out += words[rng() % words.size()];
      out += ' ';
    }
    if (rng() % 5000 == 0) out += "NeedleWord ";
    out += '\n';
  }
  return out;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  using namespace kelto;
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  const std::string path = bench::openAgentDB(kProgram, folder, "subagents");
  Config c = *config();
  c.standalone = true;
  c.workspaceDir = std::filesystem::path(path).parent_path().string() + "/work";
  publishConfig(c);
  installSubagentHooks();

  const double spawn = spawnUs();
  const double raw = rawUs(path);
  std::printf("spawn_subagent, tool call to commit (median of %d): %.0f us\n", kSpawns, spawn);
  std::printf("the same rows as one raw sqlite3 transaction (median of %d): %.0f us\n", kSpawns, raw);
  std::printf("ratio: %.2fx\n", spawn / raw);
  bench::closeAgentDB(path);

  const std::string report = bigReport();
  const std::string query = "needleword latency";
  std::vector<double> search, plain;
  std::int64_t hits = 0;
  std::size_t found = 0;
  for (int r = 0; r < 5; ++r) {
    auto start = Steady::now();
    hits = subagentResultMatches(report, "search", query).total;
    search.push_back(ms(Steady::now() - start));
    start = Steady::now();
    const std::string lower = toLowerASCII(report);
    found = 0;
    for (const std::string w : {"needleword", "latency"}) {
      for (std::size_t at = lower.find(w); at != std::string::npos; at = lower.find(w, at + 1)) ++found;
    }
    plain.push_back(ms(Steady::now() - start));
  }
  std::printf("search of a %zu-byte report, %lld lines hit (median of 5): %.1f ms\n", report.size(),
              static_cast<long long>(hits), median(search));
  std::printf("lower-cased std::string::find pass, %zu hits (median of 5): %.1f ms\n", found, median(plain));
  std::printf("ratio: %.2fx\n", median(search) / median(plain));
  return 0;
}
