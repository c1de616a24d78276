// The Telegram call layer against the fake Bot API on loopback: journaled sendMessage calls per
// second beside raw calls of the same payload at 1 and 16 threads; the time from the fake's
// getUpdates answer to the bot's sendChatAction; and one flusher pass over 10 due rows beside 10
// raw calls. Also the journal's own insert and delete without a call.
//
//   telegram_bot_bench [seconds per figure] [folder]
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

  auto made = testing::telegram::FakeBotAPI::create("B1", "bench_bot");
  if (!made) die(made.error().text());
  auto& bot = **made;
  ::setenv("KELTO_TELEGRAM_BASE_URL", bot.baseURL().c_str(), 1);
  Config c = *config();
  c.dataDir = dir;
  c.telegramToken = "B1";
  c.telegramAllowedUsers = "1";
  publishConfig(c);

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

  // What the journal adds to a call, alone: its insert and its delete.
  const double writes = callsPerSecond(1, seconds, [] {
    auto id = enqueueReply("sendMessage", kPayload);
    if (id) markReplyDelivered(*id);
    return id.has_value();
  });
  std::printf("journal row written and deleted, no call: %.0f/s (%.0f us each)\n", writes, 1e6 / writes);

  // One flusher pass over ten due rows beside ten raw calls.
  std::vector<double> pass, raw;
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < kFlusherBatch; ++i)
      if (auto r = (*db)->exec(Context::background(), "INSERT INTO pending_replies (method, payload_json) VALUES (?, ?)",
                               dbArgs(std::string("sendMessage"), kPayload.dump()));
          !r)
        die(r.error().text());
    auto start = std::chrono::steady_clock::now();
    drainOnce();
    pass.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFlusherBatch; ++i) (void)tgCallRaw(Context::background(), "sendMessage", kPayload);
    raw.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::int64_t left = -1;
  if (auto st = (*db)->queryRow(Context::background(), "SELECT COUNT(*) FROM pending_replies", {}, left); !st || left)
    die("the flusher left rows");
  const double p = bench::median(pass), r = bench::median(raw);
  std::printf("flusher pass over 10 due rows: median %.2f ms; 10 raw calls: %.2f ms (%+.0f%%)\n", p, r,
              100.0 * (p - r) / r);

  // From the poll's answer to the typing action, through the bot's own loop.
  std::mutex mu;
  std::chrono::steady_clock::time_point answered;
  std::vector<double> latency;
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
