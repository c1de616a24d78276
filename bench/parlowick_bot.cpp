// The team-chat bot against the fake Parlowick server on loopback, in one run: the time from the
// fake pushing `posted` to the built agent's placeholder post, beside a bare REST round trip to
// the same fake; a verbose live post fed 2,000 streamed text deltas in process (edits made,
// rollovers, CPU time of the thread feeding it); and 100 posts into one busy channel (card edits,
// memory held by the channel's queue and the heap's growth).
//
//   parlowick_bot_bench [samples] [folder]
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "bench_util.hpp"
#include "channels/parlowick_connector.hpp"
#include "channels/parlowick_live.hpp"
#include "channels/parlowick_queue.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "fakes/anthropic_dialect.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/parlowick_dialect.hpp"
#include "support/agent_process.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using Json = nlohmann::json;
namespace pw = testing::parlowick;
// Being noreturn, it lets callers use a result right after the check that calls it.
[[noreturn]] void die(const std::string& what) { bench::die("parlowick_bot_bench", what); }

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of the calling thread alone. Two readings may be subtracted only if the same thread
// took both, and work done by the fake's or the connector's other threads is not in them.
double threadCPUms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Bytes in use in the malloc heap of the whole process, so the fake server running in it counts
// too. Blocks that glibc serves by mmap are reported in another field and are not included.
double heapKiB() { return static_cast<double>(mallinfo2().uordblks) / 1024.0; }

// Sorts a copy and leaves the caller's samples alone. With 30 samples the index is 28, the second
// largest; with 20 it is 19, the largest. It needs at least one sample.
double pct95(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() * 95 / 100];
}

// A post created straight from here with the bot's token: the floor of the placeholder's call.
double bareRoundTrip(const std::string& base) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = base + std::string(pw::kPostsPath);
  req.headers.add("Authorization", "Bearer B1");
  req.headers.add("Content-Type", "application/json");
  // Sends the same text as the agent's placeholder so that the two calls compare. The root "bare"
  // matches none of the awaited ids, which are p0, p1 and so on, so the observer in
  // placeholderLatency ignores these posts.
  req.body = dumpJSON(Json{{"channel_id", "c1"}, {"message", std::string(kPwPlaceholder)}, {"root_id", "bare"}});
  req.options.noProxy = true;
  const auto t0 = Steady::now();
  auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
  if (!r || r->status != 201) die("bare post: " + (r ? std::to_string(r->status) : r.error().text()));
  return ms(Steady::now() - t0);
}

// (1) The built agent answering posts of one channel; one post at a time, each answered first.
void placeholderLatency(int samples, const std::string& dir) {
  auto madeChat = pw::FakeParlowick::create();
  if (!madeChat) die(madeChat.error().text());
  pw::FakeParlowick& chat = **madeChat;
  chat.addChannel("c1", "O", "town-square");
  auto madeModel = testing::FakeModelServer::create();
  if (!madeModel) die(madeModel.error().text());
  testing::FakeModelServer& model = **madeModel;
  // Every model call gets the same short final answer, so a turn ends without tool calls and the
  // model adds next to no time.
  model.route("POST", std::string(testing::anthropic::kMessagesPath),
              {testing::anthropic::messageResponse(
                  testing::anthropic::messageJSON("Noon", "end_turn", {.inputTokens = 10, .outputTokens = 5}))});

  std::mutex mu;
  std::condition_variable cv;
  std::string waitingRoot;
  Steady::time_point placed{};
  // Runs on the fake's side while this function waits, so `waitingRoot` and `placed` are shared
  // under `mu`.
  chat.server().onRequest([&](const testing::RecordedRequest& req) {
    if (req.method != "POST" || req.path != pw::kPostsPath) return;
    const Json body = req.json();
    std::lock_guard lk(mu);
    // Accepts just the placeholder that answers the post now being timed: for p4 the new post must
    // have root_id p4 and the placeholder's text. Other posts leave the stamp alone.
    if (body.is_object() && body.value("root_id", "") == waitingRoot && body.value("message", "") == kPwPlaceholder) {
      // Takes the time the fake recorded for the request, which leaves the parsing and locking
      // done here out of the sample.
      placed = req.at;
      cv.notify_all();
    }
  });

  // The agent reads this at its start, so it must be on disk before the launch. The stream is a
  // temporary that is flushed and closed at the end of this statement. The allowed user u1 is the
  // one the pushed posts come from.
  std::ofstream(dir + "/config.json") << dumpJSON(Json{{"manager_token", "T"},
                                                       {"provider", "anthropic"},
                                                       {"anthropic_key", "bench-key"},
                                                       {"anthropic_model", "claude-test"},
                                                       {"max_tokens", 8000},
                                                       {"parlowick_url", chat.baseURL()},
                                                       {"parlowick_bot_token", "B1"},
                                                       {"parlowick_allowed_users", "u1"},
                                                       {"agent_id", 7},
                                                       {"gateway_token", "g"},
                                                       {"public_url", "manager.test"}});
  const int port = testing::freePort();
  auto agent = std::make_unique<testing::AgentProcess>(testing::AgentOptions{
      {"--standalone", "--port", std::to_string(port)},
      {{"KELTO_DATA_DIR", dir}, {"KELTO_ANTHROPIC_BASE_URL", model.baseURL()}},
      dir,
      dir + "/agent.log"});
  // A post pushed before the agent's websocket is up would reach nobody, and the first round would
  // wait in vain.
  if (!agent->waitForLog("[parlowick] websocket hello received", 60s)) die("agent did not join: " + agent->log());

  std::vector<double> toPlaceholder;
  // The first three rounds run in full but are not recorded. With 30 samples i goes from 0 to 32
  // and the rounds from 3 on count.
  const int warmup = 3;
  for (int i = 0; i < warmup + samples; ++i) {
    const std::string id = "p" + std::to_string(i);
    // Read before the push: a quick answer could otherwise be part of the starting count already,
    // and the wait for one more edit would time out.
    const size_t patchesBefore = chat.patches().size();
    Steady::time_point pushed;
    {
      // The awaited id is set and the old stamp cleared before the push, so neither a fast
      // placeholder nor one of the round before can be mistaken.
      std::lock_guard lk(mu);
      waitingRoot = id;
      placed = {};
      pushed = Steady::now();
    }
    // Pushed without holding `mu`, which the observer needs in order to record the placeholder.
    chat.pushPosted(pw::FakeParlowick::postJSON(id, "u1", "c1", "what time is it?"));
    {
      std::unique_lock lk(mu);
      // A default time_point means "not seen yet". The predicate also holds when the placeholder
      // came before this wait began, so a missed notification does no harm.
      if (!cv.wait_for(lk, 30s, [&] { return placed != Steady::time_point{}; })) die("no placeholder: " + agent->log());
      if (i >= warmup) toPlaceholder.push_back(ms(placed - pushed));
    }
    // The answer's edit ends the turn; a short pause lets the channel's queue let go of it.
    const auto deadline = Steady::now() + 30s;
    // One edit beyond the starting count is taken as the answer. The loop polls every millisecond
    // and gives up after 30 s with the agent's log.
    while (chat.patches().size() <= patchesBefore)
      if (Steady::now() > deadline) die("no answer: " + agent->log());
      else std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
  }
  std::vector<double> bare;
  for (int i = 0; i < warmup + samples; ++i) {
    const double t = bareRoundTrip(chat.baseURL());
    if (i >= warmup) bare.push_back(t);
  }
  const double m = bench::median(toPlaceholder), b = bench::median(bare);
  std::printf("posted pushed to placeholder post: median %.2f ms, p95 %.2f ms (%d posts)\n", m, pct95(toPlaceholder),
              samples);
  std::printf("  bare REST round trip (POST posts): median %.2f ms, p95 %.2f ms\n", b, pct95(bare));
  std::printf("  difference: %.2f ms (aim: within 5 ms)\n", m - b);
  // Stops the agent while both fakes it talks to are still up.
  agent.reset();
}

// Token-sized pieces of an answer: words, a sentence end every 20 pieces, a paragraph every 100.
std::vector<std::string> deltas(int n) {
  static const char* const words[] = {" the", " answer", " reads", " files", " and", " then", " checks", " it"};
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) {
    // Counting starts at 1, so the first piece is " answer" and " the" comes at every eighth.
    std::string d = words[i % 8];
    // Tested before the 20, because every multiple of 100 is a multiple of 20 as well. In 2,000
    // pieces this gives 20 paragraph ends and 80 plain sentence ends.
    if (i % 100 == 0) d += ".\n\n";
    else if (i % 20 == 0) d += ".";
    out.push_back(std::move(d));
  }
  return out;
}

// (2) One verbose live post fed the deltas `gap` apart.
void streamedTurn(ParlowickState& state, pw::FakeParlowick& chat, const std::string& channel, Steady::duration gap) {
  pwSetVerbose(channel, true);
  const std::vector<std::string> pieces = deltas(2000);
  size_t bytes = 0;
  for (const auto& p : pieces) bytes += p.size();
  // The fake's logs keep growing over all the turns, so each figure is the difference to a count
  // taken at the start.
  const size_t patchesBefore = chat.patches().size();
  const size_t createdBefore = chat.created().size();

  // Both clocks start before the live post is created, so creating it is part of the CPU time and
  // of the stream's length.
  const double cpu0 = threadCPUms();
  const auto t0 = Steady::now();
  auto live = PwLivePost::create(&state, channel, "root");
  if (!live) die("no live post");
  for (const std::string& d : pieces) {
    live->appendStreamingText(d);
    // With a gap of 5 ms the 2,000 pieces take at least 10 s, long enough for the edits to be
    // paced. With no gap they are fed as fast as the thread can.
    if (gap > Steady::duration::zero()) std::this_thread::sleep_for(gap);
  }
  const double streamSecs = std::chrono::duration<double>(Steady::now() - t0).count();
  // Edits and rollovers are read before finalize, so that its closing edit does not count as one
  // made while streaming.
  const size_t edits = chat.patches().size() - patchesBefore;
  const int rollovers = live->chunkIndex();
  auto [id, ok] = live->finalize("The answer.");
  const double cpu = threadCPUms() - cpu0;
  if (!ok) die("finalize failed");
  // The pacing's own sleeps cost the thread CPU time too (the timer's wake-ups): measured alone.
  double sleeps = 0;
  if (gap > Steady::duration::zero()) {
    const double s0 = threadCPUms();
    // Repeats the same number of sleeps with nothing between them, and their cost is then taken
    // off the turn's CPU time.
    for (size_t i = 0; i < pieces.size(); ++i) std::this_thread::sleep_for(gap);
    sleeps = threadCPUms() - s0;
  }
  // Each rollover edits twice (the due edit with the cursor, then without it) and posts once.
  const double cap = std::ceil(streamSecs / 1.2) + 2.0 * rollovers;
  std::printf("2000 deltas (%zu bytes) %s over %.2f s: %zu edits while streaming, %d rollovers (%zu posts); "
              "aim at most %.0f (one per 1.2 s + 2 per rollover)\n",
              bytes, gap > Steady::duration::zero() ? "paced" : "unpaced", streamSecs, edits, rollovers,
              chat.created().size() - createdBefore, cap);
  std::printf("  CPU time of the feeding thread, placeholder to final edit, calls included: %.1f ms, less %.1f ms of "
              "its sleeps alone: %.1f ms (aim: under 50 ms)\n",
              cpu, sleeps, cpu - sleeps);
}

// (3) 100 posts while the channel's turn runs: the card's edits and what the waiting posts hold.
void busyChannel(ParlowickState& state, pw::FakeParlowick& chat) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  size_t mergedBytes = 0;
  int turns = 0;
  // Stands in for the real turn. The first call blocks until it is released and so keeps the
  // channel busy; later calls return at once and note the length of their text, of which the last
  // one stays.
  setParlowickTurnForTesting([&](ParlowickState*, const std::string&, const std::string& text, const std::string&,
                                 const std::string&, const std::optional<ImageData>&) {
    std::unique_lock lk(mu);
    ++turns;
    if (turns == 1) {
      entered = true;
      cv.notify_all();
      // The wait gives up `mu` while it sleeps, so the main thread can look at `entered` and later
      // set `released`.
      cv.wait(lk, [&] { return released; });
    } else {
      mergedBytes = text.size();
    }
    return std::string("answer");
  });
  // Needs a thread of its own, because this turn stays in the hook until the main thread releases
  // it.
  std::thread first([&] {
    runParlowickTurnQueued(&state, "parlowick:busy", "start", "busy", "u1", "r0", std::nullopt);
  });
  {
    std::unique_lock lk(mu);
    // The posts may start only once the turn is running; otherwise one of them could become the
    // running turn instead of waiting.
    if (!cv.wait_for(lk, 10s, [&] { return entered; })) die("the first turn did not start");
  }
  // Taken after the first turn has begun, so what was sent before that point is not charged to the
  // 100 posts.
  const size_t patchesBefore = chat.patches().size();
  const size_t createdBefore = chat.created().size();
  const size_t requestsBefore = chat.server().requests().size();
  const double heap0 = heapKiB();
  std::vector<double> each;
  for (int i = 0; i < 100; ++i) {
    const std::string text = "message " + std::to_string(i) + ": please also look at the build log of the last run";
    const auto t0 = Steady::now();
    // Made on the thread that later releases the first turn, so each call has to return while the
    // channel is busy; one that waited for the turn would hang the run.
    runParlowickTurnQueued(&state, "parlowick:busy", text, "busy", "u1", "r" + std::to_string(i + 1), std::nullopt);
    each.push_back(ms(Steady::now() - t0));
  }
  // Read before the fake's requests are copied below, so that the copy does not show up as growth.
  const double heap1 = heapKiB();
  size_t held = 0, waiting = 0;
  {
    // The state is shared and the pointer is used under its lock only. The queue is measured
    // before the release, since the turns that follow take the waiting posts out of it.
    std::lock_guard lk(pwChannelStateMu());
    PwChannelState* st = pwFindChannelState("busy");
    if (!st) die("no channel state");
    waiting = st->queue.size();
    // Capacity and not size is counted, because it is the reserved memory that the waiting posts
    // hold.
    held = st->queue.capacity() * sizeof(PwQueuedMessage) + st->queueMsgID.capacity();
    for (const PwQueuedMessage& m : st->queue)
      held += m.id.capacity() + m.text.capacity() + m.userID.capacity() + m.rootID.capacity();
  }
  // The fake keeps every request body, and each edit's JSON twice more (its patch log and the post).
  size_t recorded = 0;
  const std::vector<testing::RecordedRequest> requests = chat.server().requests();
  // Starts at the count taken before the 100 posts, so earlier requests of this run, the streamed
  // turns among them, stay out of the sum.
  for (size_t i = requestsBefore; i < requests.size(); ++i) recorded += requests[i].body.size();
  const size_t cardEdits = chat.patches().size() - patchesBefore;
  const size_t cardPosts = chat.created().size() - createdBefore;
  size_t lastCard = 0;
  // Each pass overwrites the value, which leaves the JSON size of the last edit logged.
  for (const auto& [post, body] : chat.patches()) lastCard = dumpJSON(body).size();
  {
    std::lock_guard lk(mu);
    // Set under `mu`, so the hook cannot miss it between checking the flag and going to sleep.
    released = true;
    cv.notify_all();
  }
  // The hook refers to locals of this function, so the thread must be over and the hook cleared
  // before they go. After the join `turns` and `mergedBytes` are read without the lock.
  first.join();
  setParlowickTurnForTesting({});
  size_t left = 0;
  {
    std::lock_guard lk(pwChannelStateMu());
    // A channel whose state is gone by now counts as having nothing left waiting.
    if (PwChannelState* st = pwFindChannelState("busy")) left = st->queue.size();
  }
  std::printf("100 posts into a busy channel: %zu waiting, %zu card post(s), %zu card edits, %.2f ms per post "
              "(median, card edit included), last card edit %zu bytes\n",
              waiting, cardPosts, cardEdits, bench::median(each), lastCard);
  std::printf("  held by the queue: %.1f KiB; heap growth over the 100 posts: %.0f KiB, of which the fake's request "
              "bodies alone %.0f KiB (x3 kept); merged prompt %zu bytes, %d turns, %zu left waiting\n",
              static_cast<double>(held) / 1024.0, heap1 - heap0, static_cast<double>(recorded) / 1024.0, mergedBytes,
              turns, left);
}

void run(int samples, const std::string& folder) {
  // The process id keeps runs that share a folder apart.
  const std::string dir = folder + "/parlowick-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  // The built agent runs as its own process with its own config file. The parts below run inside
  // this process, on their own database and a second fake.
  placeholderLatency(samples, dir);

  // Keeps the in-process connector's log lines out of the output and out of the timings.
  setLogDiscard(true);
  auto db = openSQLiteDatabase(dir + "/inproc.db");
  if (!db) die(db.error().text());
  setAgentDB(*db);
  auto madeChat = pw::FakeParlowick::create();
  if (!madeChat) die(madeChat.error().text());
  pw::FakeParlowick& chat = **madeChat;
  // Mirrors the chat settings that the agent got from config.json, and is published before the
  // state that works with them is created.
  Config c = *config();
  c.dataDir = dir;
  c.parlowickURL = chat.baseURL();
  c.parlowickBotToken = "B1";
  c.parlowickAllowedUsers = "u1";
  c.agentID = 7;
  c.gatewayToken = "g";
  c.publicURL = "manager.test";
  publishConfig(c);
  {
    // The inner scope ends the state before the database it may use is closed.
    ParlowickState state;
    // An unpaced turn warms up the code paths and prints its own line. It uses another channel so
    // that the paced turn starts on a fresh one.
    streamedTurn(state, chat, "cv-warm", 0ms);
    streamedTurn(state, chat, "cv", 5ms);
    busyChannel(state, chat);
  }
  (void)(*db)->close();
  // Clears the shared pointer so that no later code picks up the closed database.
  setAgentDB(nullptr);
  std::error_code ec;
  // With an error code the removal does not throw, so leftover files do not fail a finished run.
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::atoi(argv[1]) : 30;
  const std::string folder = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
  kelto::run(samples, folder);
  return 0;
}
