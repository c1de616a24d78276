// The local scheduler's costs: the next occurrence of two expressions, an idle dispatch pass over
// many schedules against its due query alone, and a `printf hi` run from due time to stored
// outcome against bash running it directly.
//
//   schedules_bench [schedules] [folder]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/cron.hpp"
#include "base/shell_command.hpp"
#include "bench_agent_db.hpp"
#include "bench_util.hpp"
#include "work/local_schedules.hpp"
#include "work/scheduler.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kelto::bench::die;
using kelto::bench::median;

constexpr const char* kProgram = "schedules_bench";

double microsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double nextAfterMicros(const char* expr, const char* zoneName, int rounds) {
  auto schedule = kelto::parseCron(expr);
  auto zone = kelto::loadTimeZone(zoneName);
  if (!schedule || !zone) die(kProgram, std::string("parse ") + expr);
  std::vector<double> times;
  std::int64_t t = 1'800'000'000;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    auto next = kelto::cronNext(*schedule, *zone, t + i * 977);
    times.push_back(microsSince(start));
    if (!next) die(kProgram, next.error().text());
  }
  return median(times);
}

void fillIdle(int n, const std::string& payload) {
  auto db = kelto::agentDB();
  const auto ctx = kelto::Context::background();
  auto tx = db->begin(ctx);
  if (!tx) die(kProgram, tx.error().text());
  for (int i = 0; i < n; ++i) {
    const std::string key = "web:s" + std::to_string(i % 500);
    auto r = tx->exec(ctx,
                      "INSERT INTO local_schedules (session_key, name, kind, cron_expr, payload, state, next_at, "
                      "created_at) VALUES (?, 'n', 'prompt', '@every 1h0m0s', ?, ?, ?, 1)",
                      kelto::dbArgs(key, payload, i % 3 == 0 ? "paused" : "active", i % 3 == 0 ? 0 : 4'000'000'000));
    if (!r) die(kProgram, r.error().text());
  }
  if (!tx->commit()) die(kProgram, "commit");
}

}  // namespace

int main(int argc, char** argv) {
  const int schedules = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::string folder = argc > 2 ? argv[2] : "/tmp";
  setenv("TZ", "UTC", 1);

  std::printf("nextAfter */15 9-17 * * 1-5 (Asia/Jerusalem): median %.2f us\n",
              nextAfterMicros("*/15 9-17 * * 1-5", "Asia/Jerusalem", 5000));
  std::printf("nextAfter 0 0 29 2 * (UTC): median %.2f us\n", nextAfterMicros("0 0 29 2 *", "UTC", 2000));

  const std::string path = kelto::bench::openAgentDB(kProgram, folder, "schedules");
  kelto::ScheduleInput content;
  content.prompt = "ping";
  auto payload = kelto::sealScheduleContent(content);
  if (!payload) die(kProgram, payload.error().text());
  fillIdle(schedules, *payload);

  auto db = kelto::agentDB();
  const auto ctx = kelto::Context::background();
  const std::int64_t now = 1'800'000'000;
  std::vector<double> pass, query;
  for (int i = 0; i < 200; ++i) {
    auto start = Clock::now();
    if (auto st = kelto::dispatchLocalSchedules(now); !st) die(kProgram, st.error().text());
    pass.push_back(microsSince(start));
    start = Clock::now();
    auto rows = db->query(ctx,
                          "SELECT id, session_key FROM local_schedules WHERE state='active' AND next_at>0 AND "
                          "next_at<=? ORDER BY next_at, id LIMIT 100",
                          kelto::dbArgs(now));
    if (!rows) die(kProgram, rows.error().text());
    while (rows->next()) {
    }
    query.push_back(microsSince(start));
  }
  std::printf("idle pass over %d schedules: median %.1f us; due query alone: median %.1f us (%.2fx)\n", schedules,
              median(pass), median(query), median(pass) / median(query));

  // One exec schedule made due again and again.
  const std::string workspace = std::filesystem::path(path).parent_path().string();
  if (!db->exec(ctx, "INSERT INTO session_meta (session_key) VALUES ('web:exec')")) die(kProgram, "session");
  kelto::ScheduleInput exec;
  exec.command = "printf hi";
  auto sealed = kelto::sealScheduleContent(exec);
  if (!sealed) die(kProgram, sealed.error().text());
  auto inserted = db->exec(ctx,
                           "INSERT INTO local_schedules (session_key, name, kind, cron_expr, payload, workspace, "
                           "state, next_at, created_at) VALUES ('web:exec', 'hi', 'exec', '@every 1h0m0s', ?, ?, "
                           "'active', 0, 1)",
                           kelto::dbArgs(*sealed, workspace));
  if (!inserted) die(kProgram, inserted.error().text());
  const std::int64_t id = inserted->lastInsertID;
  std::vector<double> scheduled, direct;
  for (int i = 0; i < 30; ++i) {
    const std::int64_t due = now + 10 + i;
    if (!db->exec(ctx, "UPDATE local_schedules SET next_at=? WHERE id=?", kelto::dbArgs(due, id))) die(kProgram, "due");
    auto start = Clock::now();
    if (auto st = kelto::dispatchLocalSchedules(due); !st) die(kProgram, st.error().text());
    for (;;) {
      std::string status;
      auto st = db->queryRow(ctx, "SELECT status FROM local_schedule_runs WHERE schedule_id=? ORDER BY id DESC LIMIT 1",
                             kelto::dbArgs(id), status);
      if (st && status != "running") break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    scheduled.push_back(microsSince(start));
    start = Clock::now();
    kelto::ShellCommand cmd = kelto::buildShellCommand(ctx, "printf hi");
    cmd.options.process.dir = workspace;
    cmd.options.combinedOutput = true;
    cmd.options.drainAfterExit = std::chrono::seconds(1);
    if (auto st = kelto::runShellCommand(std::move(cmd)); !st) die(kProgram, st.error().text());
    direct.push_back(microsSince(start));
  }
  std::printf("printf hi: due to stored outcome median %.2f ms; bash -c alone median %.2f ms; %.2f ms more\n",
              median(scheduled) / 1000, median(direct) / 1000, (median(scheduled) - median(direct)) / 1000);
  (void)kelto::waitSchedulerIdleForTesting(std::chrono::seconds(5));
  kelto::bench::closeAgentDB(path);
  return 0;
}
