// Telegram turns through the built agent against the fake Bot API and a fake Messages API that
// answers at once: the time from the fake's getUpdates answer holding a message to the turn's
// last sendMessage, beside the model request's own round trip replayed raw in the same run, for
// a chat without history and one with 200 stored messages; and 50 chats sending at once.
//
//   telegram_turn_bench [samples] [folder]
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "bench_util.hpp"
#include "fakes/anthropic_dialect.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/telegram_dialect.hpp"
#include "support/agent_process.hpp"

namespace kelto {
namespace {

using bench::median;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace tg = testing::telegram;
// Drives a separate agent process from outside: the fakes stand in for both services it talks to,
// and their hooks feed one shared Timings object. A poll answer that holds updates sets the start
// time, and a formatted sendMessage adds an end time under its chat. The main thread pushes
// updates, blocks in waitAnswer and subtracts the two. The phases run in a fixed order, because
// each raw replay takes its body from the latest request the model fake has recorded.
[[noreturn]] void die(const std::string& what) { bench::die("telegram_turn_bench", what); }

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// When each chat's last poll answer went out and when its answers arrived.
class Timings {
 public:
  // Keeps only the newest poll time, whichever chat the updates were for. A start time therefore
  // fits an answer only if no other poll answer with updates went out in between.
  void polled() {
    std::lock_guard lk(mu_);
    lastPoll_ = Steady::now();
  }
  // The first answer of a chat creates its list. All waiters are woken, since each one waits for
  // its own chat and count.
  void answered(std::int64_t chat) {
    std::lock_guard lk(mu_);
    answers_[chat].push_back(Steady::now());
    cv_.notify_all();
  }
  Steady::time_point lastPoll() {
    std::lock_guard lk(mu_);
    return lastPoll_;
  }
  // The time of the chat's n-th answer (from 1), once it came.
  Steady::time_point waitAnswer(std::int64_t chat, size_t n) {
    // A chat's count runs over the whole life of the object, and an n that is already reached
    // returns at once with the stored time. The predicate's operator[] also creates an empty list
    // for a chat not seen yet, which is fine under the lock. After 30 seconds without the answer
    // the bench ends.
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 30s, [&] { return answers_[chat].size() >= n; })) die("no answer for a chat");
    return answers_[chat][n - 1];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Steady::time_point lastPoll_;
  std::map<std::int64_t, std::vector<Steady::time_point>> answers_;
};

// One message each, waiting for its answer: poll answer to answer, in milliseconds.
std::vector<double> sequentialTurns(tg::FakeBotAPI& bot, Timings& t, std::int64_t chat, int samples,
                                    std::int64_t& update) {
  std::vector<double> out;
  for (int i = 0; i < samples; ++i) {
    bot.pushUpdate(tg::FakeBotAPI::textUpdate(update++, chat, chat, "hello there"));
    const Steady::time_point answer = t.waitAnswer(chat, static_cast<size_t>(i + 1));
    out.push_back(ms(answer - t.lastPoll()));
  }
  return out;
}

// The last request the agent sent to the model, sent again straight from here.
std::vector<double> rawModelCalls(testing::FakeModelServer& model, int samples) {
  // Needs at least one recorded request, as back() on an empty list is undefined. The body is
  // copied once before the loop, so each replay sends the same bytes, and the call has to follow
  // directly on the turns it is compared with.
  const std::string body = model.requests("POST", testing::anthropic::kMessagesPath).back().body;
  std::vector<double> out;
  for (int i = 0; i < samples; ++i) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = model.baseURL() + std::string(testing::anthropic::kMessagesPath);
    req.headers.add("Content-Type", "application/json");
    req.body = body;
    // Keeps a proxy configured in the environment out of a loopback round trip.
    req.options.noProxy = true;
    const auto t0 = Steady::now();
    auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
    if (!r || r->status != 200) die("raw model call");
    out.push_back(ms(Steady::now() - t0));
  }
  return out;
}

// Runs the sqlite3 command-line tool, which must be installed. The agent has the same database in
// use, so the tool waits up to 10,000 ms for a lock instead of failing at once. The statement is
// one argv element, so its quotes need no shell escaping.
void sqlite(const std::string& db, const std::string& statement) {
  CommandOptions co;
  co.process.argv = {"sqlite3", "-cmd", ".timeout 10000", db, statement};
  auto r = runCommand(Context::background(), std::move(co));
  if (!r || !r->status.success()) die("sqlite3: " + statement);
}

void run(int samples, const std::string& folder) {
  // The process id in the name keeps runs that go on at the same time out of each other's folder.
  const std::string dir = folder + "/telegram-turn-bench-" + std::to_string(::getpid());
  if (!makeDirs(dir, 0700)) die("folder");
  auto madeBot = tg::FakeBotAPI::create("B1", "bench_bot");
  if (!madeBot) die(madeBot.error().text());
  tg::FakeBotAPI& bot = **madeBot;
  auto madeModel = testing::FakeModelServer::create();
  if (!madeModel) die(madeModel.error().text());
  testing::FakeModelServer& model = **madeModel;
  // The answer is fixed and immediate, so the model adds little beyond the round trip that the raw
  // replay measures.
  model.route("POST", std::string(testing::anthropic::kMessagesPath),
              {testing::anthropic::messageResponse(testing::anthropic::messageJSON(
                  "Here is the answer.", "end_turn", {.inputTokens = 10, .outputTokens = 5}))});

  Timings t;
  bot.server().intercept("POST", bot.path("getUpdates"),
                         [&](const testing::RecordedRequest& req, const testing::Responder& next) {
                           testing::ScriptedResponse r = next(req);
                           // The stamp is taken once the answer is built but before it is handed
                           // back for sending, so the agent cannot react earlier than the start
                           // time.
                           if (r.body.find("update_id") != std::string::npos) t.polled();
                           return r;
                         });
  bot.server().onRequest([&](const testing::RecordedRequest& req) {
    if (!req.path.ends_with("/sendMessage")) return;
    const nlohmann::json body = req.json();
    // Only messages with a parse_mode count as answers; any other sendMessage leaves the counts as
    // they are. A body without chat_id would be filed under chat 0, which nobody waits for.
    if (body.is_object() && body.contains("parse_mode")) t.answered(body.value("chat_id", std::int64_t{0}));
  });

  // The temporary stream closes at the end of this statement, so the whole file is written before
  // the agent starts on the folder.
  std::ofstream(dir + "/config.json") << dumpJSON(nlohmann::json{{"manager_token", "T"},
                                                                 {"provider", "anthropic"},
                                                                 {"anthropic_key", "bench-key"},
                                                                 {"anthropic_model", "claude-test"},
                                                                 {"max_tokens", 8000},
                                                                 {"telegram_token", "B1"},
                                                                 {"telegram_allowed_users", "*"}});
  const int port = testing::freePort();
  auto agent = std::make_unique<testing::AgentProcess>(testing::AgentOptions{
      {"--standalone", "--port", std::to_string(port)},
      {{"KELTO_DATA_DIR", dir},
       {"KELTO_TELEGRAM_BASE_URL", bot.baseURL()},
       {"KELTO_ANTHROPIC_BASE_URL", model.baseURL()}},
      dir,
      dir + "/agent.log"});
  // Nothing is pushed until the bot reports itself started; otherwise start-up time would run into
  // the first turns. The name in the log line is the one given to the fake bot above.
  if (!agent->waitForLog("[telegram] bot @bench_bot started", 60s)) die("agent did not start: " + agent->log());

  // Passed by reference through all phases so that update ids keep rising, as a bot's poll offset
  // skips ids it has already confirmed. With 20 samples the warm-up takes 1 and 2, the plain turns
  // 3 to 22, the stored ones 23 to 42, and the first round of chats 43 to 92.
  std::int64_t update = 1;
  (void)sequentialTurns(bot, t, 1, 2, update);  // warm-up: first connections, first catalogue
  const std::vector<double> plain = sequentialTurns(bot, t, 1, samples, update);
  const std::vector<double> plainRaw = rawModelCalls(model, samples);

  // Seeds chat 2, which has had no turn so far, while the agent is running. The recursion counts i
  // from 1 to 200; odd rows are the user's and even ones the assistant's, so the history ends on
  // an assistant row and the next user message keeps the alternation.
  sqlite(dir + "/agent.db",
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200) "
         "INSERT INTO conversations(session_key,role,content) SELECT 'telegram:2', "
         "CASE i%2 WHEN 1 THEN 'user' ELSE 'assistant' END, "
         "'a stored message of a few words, about as long as a short chat line ' || i FROM n");
  const std::vector<double> stored = sequentialTurns(bot, t, 2, samples, update);
  const std::vector<double> storedRaw = rawModelCalls(model, samples);

  std::vector<double> rates;
  for (int round = 0; round < 3; ++round) {
    constexpr int kChats = 50;
    // Rounds use chats 1000 to 1049, 1050 to 1099 and 1100 to 1149. No chat comes up twice, so
    // waiting for answer 1 means this round's answer.
    const std::int64_t first = 1000 + round * kChats;
    std::vector<nlohmann::json> batch;
    for (int c = 0; c < kChats; ++c) batch.push_back(tg::FakeBotAPI::textUpdate(update++, first + c, first + c, "hi"));
    bot.pushUpdates(std::move(batch));
    Steady::time_point last;
    // A default time_point lies at the clock's epoch, so the first answer replaces it and the
    // maximum ends as the latest of the 50. If that one came 0.5 s after the poll answer, the rate
    // is 100 turns per second.
    for (int c = 0; c < kChats; ++c) last = std::max(last, t.waitAnswer(first + c, 1));
    rates.push_back(kChats / std::chrono::duration<double>(last - t.lastPoll()).count());
  }

  std::printf("turn, no history: poll answer to last sendMessage %7.2f ms (median of %d)\n", median(plain), samples);
  std::printf("  the model request replayed raw                  %7.2f ms\n", median(plainRaw));
  std::printf("  overhead                                        %7.2f ms\n", median(plain) - median(plainRaw));
  std::printf("turn, 200 stored messages                         %7.2f ms\n", median(stored));
  std::printf("  the model request replayed raw                  %7.2f ms\n", median(storedRaw));
  // This is the difference of two medians, not the median of paired differences, because the
  // replays were timed after the turns.
  std::printf("  overhead                                        %7.2f ms\n", median(stored) - median(storedRaw));
  std::printf("50 chats in one poll answer, to the 50th answer: %.1f turns/s (median of 3 rounds)\n", median(rates));

  // The agent goes first, while the fakes and the folder it was given still exist. The error_code
  // overload keeps a failed removal from throwing after the figures are printed.
  agent.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string folder = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
  kelto::run(samples, folder);
  return 0;
}
