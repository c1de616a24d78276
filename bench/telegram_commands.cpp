// The Telegram bot's own commands against the fake Bot API on loopback: the time from the fake's
// getUpdates answer holding "/status" to the reply's sendMessage, beside a bare tgCallRaw of the
// same reply; and "/usage" on a 2,000-row conversation beside estimateHistoryTokens alone.
//
//   telegram_commands_bench [updates] [folder]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "bench_agent_db.hpp"
#include "bench_util.hpp"
#include "channels/channel_services.hpp"
#include "channels/telegram_api.hpp"
#include "channels/telegram_commands.hpp"
#include "core/config.hpp"
#include "core/store.hpp"
#include "fakes/telegram_dialect.hpp"
#include "turns/token_estimates.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// Runs two measurements in one process: first the usage text is rendered directly from a seeded
// conversation, then "/status" commands travel through the real bot loop. Both work on the agent
// database and the published config, so these are set up before anything is timed. Two hooks on
// the fake server take the end-to-end times: one stamps the poll answer, the other turns the
// matching reply into a latency. There is a single stamp, so updates must go out strictly one
// after another.
[[noreturn]] void die(const std::string& what) { bench::die("telegram_commands_bench", what); }

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void run(int updates, const std::string& folder) {
  const std::string db = bench::openAgentDB("telegram_commands_bench", folder, "tg-commands-bench");
  auto made = testing::telegram::FakeBotAPI::create("B1", "bench_bot");
  if (!made) die(made.error().text());
  auto& bot = **made;
  ::setenv("KELTO_TELEGRAM_BASE_URL", bot.baseURL().c_str(), 1);
  Config c = *config();
  c.telegramToken = "B1";
  c.telegramAllowedUsers = "1";
  c.telegramAdminUsers = "1";
  c.anthropicModel = "claude-sonnet-4-6";
  publishConfig(c);

  // "/usage" on a long conversation: the estimate alone, then the whole text (no manager set, so
  // no cost line is asked for).
  const std::string key = "telegram:1";
  // Even rows are the user's and odd ones the assistant's, so the history alternates and ends on
  // an assistant row, number 1999.
  for (int i = 0; i < 2000; ++i) {
    const std::string text = "row " + std::to_string(i) + ": " + std::string(300, 'x');
    if (!insertMessageWithImage(Context::background(), key, i % 2 ? "assistant" : "user", text, ""))
      die("insert failed");
  }
  std::vector<double> estimate, usage;
  // Both figures are taken in every round, so a slow spell of the machine weighs on each of them
  // alike.
  for (int round = 0; round < 30; ++round) {
    auto t = Clock::now();
    (void)estimateHistoryTokens(Context::background(), key);
    estimate.push_back(msSince(t));
    t = Clock::now();
    (void)renderUsage(1);
    usage.push_back(msSince(t));
  }
  // With medians of 4 ms for the estimate and 5 ms for the text, the line shows 1.25x and +1.00
  // ms.
  const double e = bench::median(estimate), u = bench::median(usage);
  std::printf("/usage on 2,000 rows: median %.2f ms; estimateHistoryTokens alone %.2f ms (%.2fx, +%.2f ms)\n", u, e,
              u / e, u - e);

  // The bare reply: one tgCallRaw of the /status text.
  const std::string status = renderStatus(1, 1);
  const nlohmann::json reply = {{"chat_id", 1}, {"reply_to_message_id", 7}, {"text", status}};
  std::vector<double> bare;
  for (int i = 0; i < updates; ++i) {
    const auto t = Clock::now();
    if (!tgCallRaw(Context::background(), "sendMessage", reply)) die("bare call failed");
    bare.push_back(msSince(t));
  }

  std::mutex mu;
  Clock::time_point answered;
  std::vector<double> latency;
  bot.server().intercept("POST", bot.path("getUpdates"),
                         [&](const testing::RecordedRequest& req, const testing::Responder& next) {
                           auto resp = next(req);
                           // Empty poll answers leave the stamp alone; otherwise a later idle poll
                           // could overwrite the time of the one that carried the command.
                           if (resp.body.find("update_id") != std::string::npos) {
                             std::lock_guard lk(mu);
                             answered = Clock::now();
                           }
                           return resp;
                         });
  bot.server().onRequest([&](const testing::RecordedRequest& req) {
    // Other sendMessage calls lack this marker and add no sample. The bare calls above ran before
    // the hook was set, so they add none either.
    if (!req.path.ends_with("/sendMessage") || req.body.find("🤖 ") == std::string::npos) return;
    std::lock_guard lk(mu);
    latency.push_back(msSince(answered));
  });
  CancelableContext botCtx = withCancel(Context::background());
  std::thread poller([&] { startTelegram(botCtx.ctx); });
  // The bare calls are already in the fake's record, so the waits count from here: with 30
  // recorded, the first update waits for call 31.
  const size_t before = bot.calls("sendMessage").size();
  for (int i = 0; i < updates; ++i) {
    bot.pushUpdate(testing::telegram::FakeBotAPI::textUpdate(100 + i, 1, 1, "/status", 7));
    if (!bot.waitForCalls("sendMessage", before + static_cast<size_t>(i + 1), 10s)) die("no /status reply");
  }
  // The poller holds a reference to botCtx, so it is cancelled and joined before run() leaves that
  // scope.
  botCtx.cancel();
  poller.join();
  std::lock_guard lk(mu);
  const double l = bench::median(latency), b = bench::median(bare);
  std::printf("getUpdates answer holding /status to its sendMessage: median %.2f ms, max %.2f ms over %zu; bare "
              "tgCallRaw of the reply: median %.2f ms (+%.2f ms)\n",
              l, *std::max_element(latency.begin(), latency.end()), latency.size(), b, l - b);
  bench::closeAgentDB(db);
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  const int updates = argc > 1 ? std::atoi(argv[1]) : 30;
  const std::string folder = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
  kelto::run(updates, folder);
  return 0;
}
