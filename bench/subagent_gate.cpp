// The child gate on SQLite: localSubagentDispatchAllowed beside its count query run bare through
// sqlite3; a message-queue dispatcher pass over 200 conversations (100 of them children) with the
// gate beside the same pass with the gate hook empty; and how long wait_subagents takes to notice
// a child's status change.
//
//   subagent_gate_bench [folder]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "app/wiring.hpp"
#include "base/context.hpp"
#include "bench_agent_db.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/request_context.hpp"
#include "subagents/subagent_runtime.hpp"
#include "subagents/subagent_tools.hpp"
#include "turns/message_queue.hpp"

namespace kelto {
namespace {

using bench::median;
using Steady = std::chrono::steady_clock;
constexpr const char* kProgram = "subagent_gate_bench";
[[noreturn]] void die(const std::string& what) { bench::die(kProgram, what); }

constexpr int kCalls = 2000;
constexpr int kPasses = 200;
constexpr int kChildren = 100;

double usSince(Steady::time_point start) {
  return std::chrono::duration<double, std::micro>(Steady::now() - start).count();
}

std::string child(int i) {
  char key[64];
  std::snprintf(key, sizeof key, "subagent:%032x", i);
  return key;
}

void exec(const std::string& sql) {
  if (auto r = agentDB()->exec(Context::background(), sql); !r) die(sql + ": " + r.error().text());
}

// 100 children of 20 parents, every third running, and 100 ordinary conversations, each with a
// pending queue row. One script, so the transaction stays on one pooled connection.
void seed() {
  std::string sql = "BEGIN;";
  for (int i = 0; i < kChildren; ++i) {
    const std::string k = child(i), parent = "webui:parent-" + std::to_string(i % 20);
    sql += "INSERT INTO session_meta(session_key) VALUES('" + k + "');";
    sql += "INSERT INTO session_subagents(session_key, parent_session, title, status) VALUES('" + k + "','" + parent +
           "','Bench','" + (i % 3 == 0 ? "running" : "queued") + "');";
  }
  for (int i = 0; i < 2 * kChildren; ++i) {
    const std::string k = i < kChildren ? child(i) : "webui:plain-" + std::to_string(i);
    sql += "INSERT INTO chat_message_queue(id, session_key, body) VALUES('q-" + std::to_string(i) + "','" + k +
           "','work');";
    sql += "INSERT INTO chat_queue_state(session_key) VALUES('" + k + "');";
  }
  exec(sql + "COMMIT");
}

double gateUs() {
  std::vector<double> us;
  for (int i = 0; i < kCalls; ++i) {
    const auto start = Steady::now();
    if (localSubagentDispatchAllowed(child(1 + i % (kChildren - 1)))) die("the gate let a held child through");
    us.push_back(usSince(start));
  }
  return median(us);
}

// The gate's own statement, prepared once and stepped bare.
double bareUs(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("open raw");
  sqlite3_stmt* st = nullptr;
  const char* sql =
      "SELECT a.parent_session, COALESCE(m.archived,0), "
      "(SELECT COUNT(*) FROM session_subagents r WHERE r.status='running'), "
      "(SELECT COUNT(*) FROM session_subagents r WHERE r.status='running' AND r.parent_session=a.parent_session) "
      "FROM session_subagents a LEFT JOIN session_meta m ON m.session_key=a.session_key WHERE a.session_key=?1";
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  std::vector<double> us;
  for (int i = 0; i < kCalls; ++i) {
    const std::string k = child(1 + i % (kChildren - 1));
    const auto start = Steady::now();
    sqlite3_reset(st);
    sqlite3_bind_text(st, 1, k.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_ROW) die("bare step");
    us.push_back(usSince(start));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return median(us);
}

// Every candidate stops at the lock check, so no turn starts with the gate on or off.
double passUs(bool gate) {
  MessageQueueHooks hooks;
  hooks.agentLocked = [](const std::string&) -> Result<bool> { return fail("bench: no turn starts"); };
  if (gate) hooks.dispatchGate = localSubagentDispatchGate;
  setMessageQueueHooks(std::move(hooks));
  std::vector<double> us;
  for (int i = 0; i < kPasses; ++i) {
    const auto start = Steady::now();
    dispatchMessageQueues();
    us.push_back(usSince(start));
  }
  return median(us);
}

// A waiting parent and a status change made at a random point of the 250 ms tick.
std::vector<double> wakeMs() {
  std::vector<double> out;
  const std::string key = child(0);
  for (int i = 0; i < 20; ++i) {
    exec("UPDATE session_subagents SET status='running' WHERE session_key='" + key + "'");
    Steady::time_point changed;
    std::thread changer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + 37 * i % 250));
      changed = Steady::now();
      exec("UPDATE session_subagents SET status='completed' WHERE session_key='" + key + "'");
    });
    auto r = executeLocalSubagent(withSessionKeyValue(Context::background(), "webui:parent-0"), "wait_subagents",
                                  R"({"session_keys":[")" + key + R"("]})");
    const auto answered = Steady::now();
    changer.join();
    if (!r || r->find("\"completed\"") == std::string::npos) die("wait: " + (r ? *r : r.error().text()));
    out.push_back(std::chrono::duration<double, std::milli>(answered - changed).count());
  }
  return out;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  using namespace kelto;
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  const std::string path = bench::openAgentDB(kProgram, folder, "subagent-gate");
  Config c = *config();
  c.standalone = true;
  c.maxConcurrentSubagents = 1;
  publishConfig(c);
  installSubagentHooks();
  seed();

  const double gate = gateUs(), bare = bareUs(path);
  std::printf("localSubagentDispatchAllowed (median of %d): %.1f us\n", kCalls, gate);
  std::printf("its statement stepped bare through sqlite3 (median of %d): %.1f us\n", kCalls, bare);
  std::printf("ratio: %.2fx\n", gate / bare);
  const double off = passUs(false), on = passUs(true);
  std::printf("dispatcher pass, 200 conversations, gate hook empty (median of %d): %.0f us\n", kPasses, off);
  std::printf("the same pass with the gate on (median of %d): %.0f us\n", kPasses, on);
  std::printf("added: %.1f%%\n", 100.0 * (on - off) / off);
  std::vector<double> wake = wakeMs();
  std::printf("wait_subagents wake-up after a status change (median of %zu): %.0f ms, max %.0f ms\n", wake.size(),
              median(wake), *std::max_element(wake.begin(), wake.end()));
  bench::closeAgentDB(path);
  return 0;
}
