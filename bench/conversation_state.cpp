// Costs of a conversation's state: a preference read from the cache against a bare shared-mutex
// map, a cache miss against the raw prepared statements it runs, building a turn context with a
// recorded directory, and running a CLI command against posix_spawn plus waitpid.
//
//   conversation_state [folder]
//
// Every figure is the median of five rounds; each round runs a fixed number of operations.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <shared_mutex>
#include <spawn.h>
#include <sqlite3.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "base/context.hpp"
#include "base/files.hpp"
#include "bench_util.hpp"
#include "cli_engines/cli_runner.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "session/session_prefs.hpp"
#include "session/session_schema.hpp"
#include "session/session_services.hpp"
#include "session/workspace.hpp"

// Sets up one session with saved preferences in a folder of its own, then times pairs of
// operations: the agent's own call and the barest code that does comparable work. run publishes
// the config, creates the tables and writes the preferences before anything is measured, because
// the raw readers open the same database file and expect the tables and the row to exist. nsPerOp
// does the timing throughout, and the ratios are formed only when the results are printed.
extern char** environ;

namespace kelto {
namespace {

using bench::median;
using bench::nsPerOp;
[[noreturn]] void die(const std::string& what) { bench::die("conversation_state", what); }

using Clock = std::chrono::steady_clock;

template <class T>
void check(const Result<T>& r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().text());
}

// Opens an existing file only, as no create flag is given, so the agent's database must be made
// first. NOMUTEX drops SQLite's locking within the connection, which therefore must not be used by
// two threads at once.
sqlite3* openRaw(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    die("open " + path);
  }
  return db;
}

// The column order is fixed by the indexes 0 to 8 that rawMiss reads. COALESCE turns NULL into ''
// or 1, so the text columns can be assigned to strings without a null check, and an unset flag
// reads as true.
constexpr const char* kPrefsSelect =
    "SELECT COALESCE(model,''), COALESCE(effort,''), COALESCE(live_thinking,''), COALESCE(permission,''), "
    "COALESCE(prompt_id,''), COALESCE(project_id,''), COALESCE(verification,''), COALESCE(auto_compact,1), "
    "COALESCE(followup_suggestions,1) FROM session_meta WHERE session_key=?";
constexpr const char* kPolicySelect = "SELECT policy FROM session_template_locks WHERE session_key=?";

// The same reads as a miss, as the two plain statements on a raw connection, prepared once, the
// columns copied out.
double rawMiss(const std::string& path, const std::string& key, long n) {
  sqlite3* db = openRaw(path);
  sqlite3_stmt *prefs = nullptr, *policy = nullptr;
  sqlite3_prepare_v2(db, kPrefsSelect, -1, &prefs, nullptr);
  sqlite3_prepare_v2(db, kPolicySelect, -1, &policy, nullptr);
  SessionPrefs out;
  double ns = nsPerOp(n, [&] {
    // The key is bound without a copy, which is valid because the caller's string outlives the
    // statement.
    sqlite3_bind_text(prefs, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    if (sqlite3_step(prefs) == SQLITE_ROW) {
      out.model = reinterpret_cast<const char*>(sqlite3_column_text(prefs, 0));
      out.effort = reinterpret_cast<const char*>(sqlite3_column_text(prefs, 1));
      out.liveThinking = reinterpret_cast<const char*>(sqlite3_column_text(prefs, 2));
      out.permission = reinterpret_cast<const char*>(sqlite3_column_text(prefs, 3));
      out.prompt = reinterpret_cast<const char*>(sqlite3_column_text(prefs, 4));
      out.project = reinterpret_cast<const char*>(sqlite3_column_text(prefs, 5));
      out.verification = reinterpret_cast<const char*>(sqlite3_column_text(prefs, 6));
      out.autoCompact = sqlite3_column_int(prefs, 7) != 0;
      out.followupSuggestions = sqlite3_column_int(prefs, 8) != 0;
    }
    // A stepped statement has to be reset before it can be bound again, so each pass leaves both
    // statements ready for the next.
    sqlite3_reset(prefs);
    sqlite3_bind_text(policy, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    (void)sqlite3_step(policy);
    sqlite3_reset(policy);
  });
  sqlite3_finalize(prefs);
  sqlite3_finalize(policy);
  sqlite3_close(db);
  return ns;
}

// The single statement a miss runs, raw.
double rawJoined(const std::string& path, const std::string& key, long n) {
  sqlite3* db = openRaw(path);
  sqlite3_stmt* st = nullptr;
  // The one-row subquery q binds the key once for both joins and yields a row even when neither
  // table knows the session. Column 0 then tells a missing session_meta row from one whose columns
  // are NULL.
  sqlite3_prepare_v2(db,
                     "SELECT m.session_key IS NOT NULL, COALESCE(m.model,''), COALESCE(m.effort,''), "
                     "COALESCE(m.live_thinking,''), COALESCE(m.permission,''), COALESCE(m.prompt_id,''), "
                     "COALESCE(m.project_id,''), COALESCE(m.verification,''), COALESCE(m.auto_compact,1), "
                     "COALESCE(m.followup_suggestions,1), l.policy FROM (SELECT CAST(? AS TEXT) AS k) q "
                     "LEFT JOIN session_meta m ON m.session_key=q.k "
                     "LEFT JOIN session_template_locks l ON l.session_key=q.k",
                     -1, &st, nullptr);
  SessionPrefs out;
  double ns = nsPerOp(n, [&] {
    sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    if (sqlite3_step(st) == SQLITE_ROW) {
      bool hasRow = sqlite3_column_int(st, 0) != 0;
      out.model = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      out.effort = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
      out.liveThinking = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
      out.permission = reinterpret_cast<const char*>(sqlite3_column_text(st, 4));
      out.prompt = reinterpret_cast<const char*>(sqlite3_column_text(st, 5));
      out.project = reinterpret_cast<const char*>(sqlite3_column_text(st, 6));
      // Assigned afresh in each pass, so the policy appended below does not pile up over the
      // passes. Without a session_meta row the value is "off", which the COALESCE to '' could not
      // express.
      out.verification = hasRow ? reinterpret_cast<const char*>(sqlite3_column_text(st, 7)) : "off";
      out.autoCompact = sqlite3_column_int(st, 8) != 0;
      out.followupSuggestions = sqlite3_column_int(st, 9) != 0;
      // NULL here means that the session has no row in session_template_locks, since its policy
      // column is NOT NULL.
      const unsigned char* policy = sqlite3_column_text(st, 10);
      if (policy) out.verification += reinterpret_cast<const char*>(policy);
    }
    sqlite3_reset(st);
  });
  sqlite3_finalize(st);
  sqlite3_close(db);
  return ns;
}

// The floor for running a command: no file actions, no attributes, the parent's environment passed
// on. Each child is waited for before the next starts, so the figure includes its exit and no
// zombies collect.
double spawnTrue(long n) {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  return nsPerOp(n, [&] {
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) die("posix_spawn");
    int status = 0;
    waitpid(pid, &status, 0);
  });
}

int run(int argc, char** argv) {
  std::string folder = argc > 1 ? argv[1] : "/tmp";
  // The process id keeps benches that run at the same time in one folder apart.
  std::string dir = folder + "/conversation-state-bench-" + std::to_string(::getpid());
  check(makeDirs(dir, 0755), "folder");
  Config cfg = *config();
  cfg.dataDir = dir;
  cfg.standalone = true;
  cfg.workspaceDir = dir + "/workspace";
  publishConfig(cfg);
  std::string path = dir + "/agent.db";
  auto db = openSQLiteDatabase(path);
  if (!db) die(db.error().text());
  setAgentDB(*db);
  check(createBaseTables(**db), "base tables");
  check(ensureSessionMetaTable(**db), "session_meta");
  ensureSessionPrefsColumns(**db);
  // Both raw readers name this table, and preparing their statements would fail without it. It
  // stays empty of a row for the bench key, so the policy lookup measures a search that finds
  // nothing.
  check((*db)->exec(
            Context::background(),
            "CREATE TABLE IF NOT EXISTS session_template_locks (session_key TEXT PRIMARY KEY, policy TEXT "
            "NOT NULL)"),
        "locks");
  const std::string key = "webui:bench";
  SessionPrefsChange change;
  change.model = "claude-sonnet-bench";
  change.effort = "high";
  change.permission = "ask";
  if (!setSessionPrefsWithOptions(key, change)) die("set preferences");
  check(prepareToolWorkspace(withSessionKey(Context::background(), key)), "workspace");

  // Cache hit against a bare map of the same records under a shared mutex.
  std::shared_mutex mu;
  std::unordered_map<std::string, SessionPrefs> bare{{key, getSessionPrefs(key)}};
  SessionPrefs sink;
  // A lookup that hands out a copy, as a cache of copies must.
  auto bareGet = [&](const std::string& k) {
    std::shared_lock lk(mu);
    return bare.find(k)->second;
  };
  double bareNs = nsPerOp(2'000'000, [&] { sink = bareGet(key); });
  double hitNs = nsPerOp(2'000'000, [&] { sink = getSessionPrefs(key); });

  // Dropping the entry before each read forces a miss every time; the cost of forgetting is part
  // of the figure.
  double missNs = nsPerOp(20'000, [&] {
    forgetSessionPrefs(key);
    sink = getSessionPrefs(key);
  });
  double rawNs = rawMiss(path, key, 20'000);
  double joinedNs = rawJoined(path, key, 20'000);

  Context bg = Context::background();
  double ctxNs = nsPerOp(20'000, [&] { (void)withSessionKey(bg, key); });

  double spawnNs = spawnTrue(300);
  double runnerNs = nsPerOp(300, [&] { (void)cliRunCommand(bg, "/bin/true", std::vector<std::string>{}); });

  std::printf("getSessionPrefs hit          %9.1f ns   bare map %9.1f ns   ratio %.2f (aim within 1.5)\n",
              hitNs, bareNs, hitNs / bareNs);
  // The rate is raw time over miss time, the reverse of the ratio printed for hits: 4,000 ns raw
  // against 5,000 ns for a miss gives 80%.
  std::printf("getSessionPrefs miss         %9.1f ns   raw reads %8.1f ns   rate %.1f%% of raw (aim 80%%+)\n",
              missNs, rawNs, 100.0 * rawNs / missNs);
  std::printf("                             %9s      raw joined %7.1f ns   rate %.1f%% of raw\n", "",
              joinedNs, 100.0 * joinedNs / missNs);
  std::printf("withSessionKey, recorded dir %9.1f ns\n", ctxNs);
  std::printf(
      "cliRunCommand /bin/true      %9.1f us   posix_spawn+waitpid %.1f us   ratio %.2f (aim within 1.5)\n",
      runnerNs / 1000, spawnNs / 1000, runnerNs / spawnNs);
  (void)(*db)->close();
  // Comes after the close, because the database file lies in this folder.
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) { return kelto::run(argc, argv); }
