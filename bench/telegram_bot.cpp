// The Telegram call layer against the fake Bot API on loopback: journaled sendMessage calls per
// second beside raw calls of the same payload at 1 and 16 threads; the time from the fake's
// getUpdates answer to the bot's sendChatAction; and one flusher pass over 10 due rows beside 10
// raw calls. Also the journal's own insert and delete without a call.
//
//   telegram_bot_bench [seconds per figure] [folder]
//
// Under valgrind --tool=callgrind it counts instructions instead: each part a dump of its own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/context.hpp"
#include "base/log.hpp"
#include "bench_sqlite.hpp"
#include "bench_util.hpp"
#include "channels/channel_schema.hpp"
#include "channels/channel_services.hpp"
#include "channels/chat_send.hpp"
#include "channels/reply_journal.hpp"
#include "channels/telegram_api.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "fakes/telegram_dialect.hpp"
#include "ops/ops_schema.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
[[noreturn]] void die(const std::string& what) { bench::die("telegram_bot_bench", what); }

const Json kPayload = {{"chat_id", 5}, {"text", "a reply of ordinary length, sent to one chat"}};

// Calls per second of op run by n threads for the given time.
double callsPerSecond(int threads, double seconds, const std::function<bool()>& op) {
  std::atomic<long> calls{0};
  std::atomic<bool> failed{false};
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      while (std::chrono::steady_clock::now() < end) {
        if (!op()) failed = true;
        ++calls;
      }
    });
  for (auto& t : pool) t.join();
  if (failed) die("a call failed");
  return static_cast<double>(calls) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run(double seconds, const std::string& folder) {
  setLogDiscard(true);
  const std::string dir = folder + "/telegram-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  auto db = openSQLiteDatabase(dir + "/agent.db");
  if (!db) die(db.error().text());
  setAgentDB(*db);
  for (auto step : {ensureResilienceSchema, ensureMFA, ensureLockSchema})
    if (auto st = step(**db); !st) die(st.error().text());

  // Declared before the fake: its handlers record into them, and the bot's update tasks may
  // still be calling it after the poll loop has ended.
  std::mutex mu;
  std::chrono::steady_clock::time_point answered;
  std::vector<double> latency;
  auto made = testing::telegram::FakeBotAPI::create("B1", "bench_bot");
  if (!made) die(made.error().text());
  auto& bot = **made;
  ::setenv("KELTO_TELEGRAM_BASE_URL", bot.baseURL().c_str(), 1);
  Config c = *config();
  c.dataDir = dir;
  c.telegramToken = "B1";
  c.telegramAllowedUsers = "1";
  publishConfig(c);

  if (bench::underValgrind()) {
    // Instruction counts (valgrind --tool=callgrind): each part a dump of its own, 200 calls each.
    constexpr int kCalls = 200;
    auto rawCall = [] { (void)tgCallRaw(Context::background(), "sendMessage", kPayload); };
    for (int i = 0; i < 20; ++i) rawCall(), (void)tgCall("sendMessage", kPayload);
    bench::countedSection("raw-calls", [&] { for (int i = 0; i < kCalls; ++i) rawCall(); });
    bench::countedSection("journaled-calls", [&] { for (int i = 0; i < kCalls; ++i) (void)tgCall("sendMessage", kPayload); });
    bench::countedSection("journal-writes", [&] {
      for (int i = 0; i < kCalls; ++i)
        if (auto id = enqueueReply("sendMessage", kPayload)) markReplyDelivered(*id);
    });
    for (int i = 0; i < kFlusherBatch; ++i)
      (void)(*db)->exec(Context::background(), "INSERT INTO pending_replies (method, payload_json) VALUES (?, ?)",
                        dbArgs(std::string("sendMessage"), kPayload.dump()), DBDurability::kDeferred);
    bench::countedSection("flusher-pass", [&] { drainOnce(); });
    bench::countedSection("ten-raw-calls", [&] { for (int i = 0; i < kFlusherBatch; ++i) rawCall(); });
    (void)(*db)->close();
    setAgentDB(nullptr);
    std::filesystem::remove_all(dir);
    return;
  }

  std::printf("calls per second (sendMessage, fresh client per call, loopback fake):\n");
  for (int threads : {1, 16}) {
    const double raw = callsPerSecond(threads, seconds, [] {
      return tgCallRaw(Context::background(), "sendMessage", kPayload).has_value();
    });
    const double journaled =
        callsPerSecond(threads, seconds, [] { return tgCall("sendMessage", kPayload).has_value(); });
    std::printf("  %2d threads: raw %8.0f/s  journaled %8.0f/s  (%.0f%%)\n", threads, raw, journaled,
                100.0 * journaled / raw);
  }

  {
    // Where a journaled call's time goes, phase by phase (1 thread).
    double ins = 0, call = 0, del = 0;
    const int n = 2000;
    for (int i = 0; i < n; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto id = enqueueReply("sendMessage", kPayload);
      auto t1 = std::chrono::steady_clock::now();
      (void)tgCallRaw(Context::background(), "sendMessage", kPayload);
      auto t2 = std::chrono::steady_clock::now();
      if (id) markReplyDelivered(*id);
      auto t3 = std::chrono::steady_clock::now();
      ins += std::chrono::duration<double, std::micro>(t1 - t0).count();
      call += std::chrono::duration<double, std::micro>(t2 - t1).count();
      del += std::chrono::duration<double, std::micro>(t3 - t2).count();
    }
    std::printf("a journaled call by phase (1 thread, %d calls): insert %.1f us, call %.1f us, delete %.1f us\n", n,
                ins / n, call / n, del / n);
  }
  // What the journal adds to a call, alone: its insert and its delete.
  const double writes = callsPerSecond(1, seconds, [] {
    auto id = enqueueReply("sendMessage", kPayload);
    if (id) markReplyDelivered(*id);
    return id.has_value();
  });
  // Bare: the same insert and delete through sqlite3 itself on the same file, as the journal
  // writes them (write-ahead log, no flush per commit, SQLite's own checkpoints).
  sqlite3* bare = nullptr;
  if (sqlite3_open_v2((dir + "/agent.db").c_str(), &bare, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) die("sqlite3 open");
  sqlite3_busy_timeout(bare, 5000);
  bench::sqliteExec("telegram_bot_bench", bare, "PRAGMA synchronous=NORMAL");
  sqlite3_stmt* ins = nullptr;
  sqlite3_stmt* del = nullptr;
  const std::string payload = kPayload.dump();
  sqlite3_prepare_v2(bare,
                     "INSERT INTO pending_replies (method, payload_json, next_retry_at) VALUES (?, ?, datetime('now', ?))",
                     -1, &ins, nullptr);
  sqlite3_prepare_v2(bare, "DELETE FROM pending_replies WHERE id = ?", -1, &del, nullptr);
  const double bareWrites = callsPerSecond(1, seconds, [&] {
    sqlite3_bind_text(ins, 1, "sendMessage", -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 2, payload.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 3, "+40 seconds", -1, SQLITE_STATIC);
    const bool ok = sqlite3_step(ins) == SQLITE_DONE;
    sqlite3_reset(ins);
    sqlite3_bind_int64(del, 1, sqlite3_last_insert_rowid(bare));
    const bool gone = sqlite3_step(del) == SQLITE_DONE;
    sqlite3_reset(del);
    return ok && gone;
  });
  sqlite3_finalize(ins);
  std::printf("journal row written and deleted, no call: %.0f/s (%.0f us each); raw sqlite3 on the same file: %.0f/s "
              "(%.0f us each)\n",
              writes, 1e6 / writes, bareWrites, 1e6 / bareWrites);

  // One flusher pass over ten due rows beside ten raw calls, and beside the floor of the pass's
  // order: ten raw calls, each followed by a raw sqlite3 delete of its row.
  auto dueRows = [&] {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < kFlusherBatch; ++i) {
      // Written as the journal writes its rows: no flush per commit.
      auto r = (*db)->exec(Context::background(), "INSERT INTO pending_replies (method, payload_json) VALUES (?, ?)",
                           dbArgs(std::string("sendMessage"), kPayload.dump()), DBDurability::kDeferred);
      if (!r) die(r.error().text());
      ids.push_back(r->lastInsertID);
    }
    return ids;
  };
  std::vector<double> pass, raw, floor;
  auto msFrom = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
  };
  for (int round = 0; round < 20; ++round) {
    (void)dueRows();
    auto start = std::chrono::steady_clock::now();
    drainOnce();
    pass.push_back(msFrom(start));
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFlusherBatch; ++i) (void)tgCallRaw(Context::background(), "sendMessage", kPayload);
    raw.push_back(msFrom(start));
    const std::vector<std::int64_t> ids = dueRows();
    start = std::chrono::steady_clock::now();
    for (std::int64_t id : ids) {
      (void)tgCallRaw(Context::background(), "sendMessage", kPayload);
      sqlite3_bind_int64(del, 1, id);
      if (sqlite3_step(del) != SQLITE_DONE) die("raw delete");
      sqlite3_reset(del);
    }
    floor.push_back(msFrom(start));
  }
  sqlite3_finalize(del);
  sqlite3_close_v2(bare);
  std::int64_t left = -1;
  if (auto st = (*db)->queryRow(Context::background(), "SELECT COUNT(*) FROM pending_replies", {}, left); !st || left)
    die("the flusher left rows");
  const double p = bench::median(pass), r = bench::median(raw), f = bench::median(floor);
  std::printf("flusher pass over 10 due rows: median %.2f ms; 10 raw calls: %.2f ms (%+.0f%%); 10 raw calls each with "
              "a raw sqlite3 delete: %.2f ms (%+.0f%%)\n",
              p, r, 100.0 * (p - r) / r, f, 100.0 * (f - r) / r);

  // From the poll's answer to the typing action, through the bot's own loop.
  bot.server().intercept("POST", bot.path("getUpdates"),
                         [&](const testing::RecordedRequest& req, const testing::Responder& next) {
                           auto resp = next(req);
                           if (resp.body.find("update_id") != std::string::npos) {
                             std::lock_guard lk(mu);
                             answered = std::chrono::steady_clock::now();
                           }
                           return resp;
                         });
  bot.server().onRequest([&](const testing::RecordedRequest& req) {
    if (!req.path.ends_with("/sendChatAction")) return;
    std::lock_guard lk(mu);
    latency.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - answered).count());
  });
  CancelableContext botCtx = withCancel(Context::background());
  std::thread poller([&] { startTelegram(botCtx.ctx); });
  constexpr int kUpdates = 15;
  for (int i = 0; i < kUpdates; ++i) {
    bot.pushUpdate(testing::telegram::FakeBotAPI::textUpdate(100 + i, 1, 1, "hello"));
    if (!bot.waitForCalls("sendChatAction", static_cast<size_t>(i + 1), 10s)) die("no typing action");
  }
  botCtx.cancel();
  poller.join();
  std::lock_guard lk(mu);
  std::printf("getUpdates answer to sendChatAction: median %.2f ms, max %.2f ms over %zu updates\n",
              bench::median(latency), *std::max_element(latency.begin(), latency.end()), latency.size());

  (void)(*db)->close();
  setAgentDB(nullptr);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const std::string folder = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
  kelto::run(seconds, folder);
  return 0;
}
