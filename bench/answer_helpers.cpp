// Costs of the answer helpers: the helper request's size budget on a long conversation against
// one serialisation of the same body; a turn's time to its first chunk with titles and follow-up
// suggestions on and off; and 100 turns finishing at once, the agent's peak thread count and its
// resident memory once the helpers' work has ended, on and off.
//
//   answer_helpers [folder] [budget|first-chunk|burst]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "bench_util.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/openai_dialect.hpp"
#include "support/agent_process.hpp"
#include "voice/helper_client.hpp"

namespace kelto {
namespace {

using bench::median;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace openai = testing::openai;
// Three measurements, picked in main, share the helpers below. The budget run works in process on
// a built request, while the first-chunk and burst runs each start a real agent process against a
// fake model server, once with helpers off and once on. For those, startAgent writes the config
// and waits until the agent serves, key and chatRequest shape the turns, and stopAgent must come
// last because the figures are read from the live process. A failed step ends the whole program
// through die, so no figures are printed from a broken run.
[[noreturn]] void die(const std::string& what) { bench::die("answer_helpers", what); }

double msSince(Steady::time_point t0) { return std::chrono::duration<double, std::milli>(Steady::now() - t0).count(); }

void budget() {
  // 3,000 messages of about 2 KB: about 6 MB, so the oldest must go.
  std::vector<Message> messages;
  for (int i = 0; i < 3000; ++i) {
    // The index and a cycling letter make the messages differ: message 27 is an assistant message
    // reading "27 " and then 2,000 times 'b'.
    messages.push_back({0, i % 2 == 0 ? "user" : "assistant",
                        std::to_string(i) + " " + std::string(2000, static_cast<char>('a' + i % 26))});
  }
  // The last message is short, so the newest entry takes next to nothing of the size budget.
  messages.back().content = std::string("the final answer");
  auto body = plimboHelperRequest("webui:bench", "agent rules", messages, "system", 1024);
  if (!body) die(body.error().text());
  std::vector<double> fitMS, dumpMS;
  HelperFit fit;
  for (int r = 0; r < 7; ++r) {
    auto t0 = Steady::now();
    // The body is the same on all seven runs and fit is passed in again, so the omitted count and
    // sent size printed below come from the last run.
    if (auto st = fitHelperRequest(*body, fit); !st) die(st.error().text());
    fitMS.push_back(msSince(t0));
  }
  // Parsed once outside the timed loop, so that dumpMS holds serialisation alone; parsing is timed
  // separately further down.
  const auto parsed = parseOrderedJSON(*body);
  if (!parsed) die("parse");
  for (int r = 0; r < 7; ++r) {
    auto t0 = Steady::now();
    const std::string again = dumpJSON(*parsed);
    dumpMS.push_back(msSince(t0));
    // Equal length shows that the dump wrote as many bytes as the request holds, which the ratio
    // below depends on; the bytes themselves are not compared.
    if (again.size() != body->size()) die("serialisation differs");
  }
  std::vector<double> parseMS;
  for (int r = 0; r < 7; ++r) {
    auto t0 = Steady::now();
    if (!parseOrderedJSON(*body)) die("parse");
    parseMS.push_back(msSince(t0));
  }
  std::printf("request of %zu bytes, %zu messages: %lld omitted, sent %lld bytes\n", body->size(), messages.size(),
              static_cast<long long>(fit.omittedMessages), static_cast<long long>(fit.requestBytes));
  std::printf("fitHelperRequest                    %8.2f ms (median of 7)\n", median(fitMS));
  std::printf("one serialisation of the same body  %8.2f ms\n", median(dumpMS));
  std::printf("one parse of the same body          %8.2f ms\n", median(parseMS));
  std::printf("ratio                               %8.2f serialisations\n", median(fitMS) / median(dumpMS));
}

// Members are destroyed in reverse order, so the agent process goes before the fake server it
// sends requests to. The folder is not removed by destruction; stopAgent does that.
struct Agent {
  std::string dir;
  std::unique_ptr<testing::FakeModelServer> fake;
  std::unique_ptr<testing::AgentProcess> process;
  int port = 0;
};

// Both on the Plimbo domain with a key (so turns pay the same affinity work); helpers on:
// suggestions switched on and web UI conversations, which are named; off: suggestions switched
// off and conversations that are never named.
Agent startAgent(const std::string& folder, bool helpers) {
  Agent a;
  // The process id and the suffix keep concurrent runs, and the two modes of one run, out of each
  // other's database and log.
  a.dir = folder + "/answer-helpers-bench-" + std::to_string(::getpid()) + (helpers ? "-on" : "-off");
  if (!makeDirs(a.dir, 0700)) die("folder");
  auto made = testing::FakeModelServer::create();
  if (!made) die(made.error().text());
  a.fake = std::move(*made);
  const auto turn = openai::StreamBuilder("fake-1").content({"Hi", " there"}).finish("stop").done().response();
  // Title and suggestion requests are told apart by text in their last user message; a request
  // matching neither gets the streamed "Hi there" turn. If the prompts' wording changes, these two
  // strings must follow.
  a.fake->route("POST", std::string(openai::kChatPath),
                openai::chooseByRequest(
                    {{.lastUserHolds = "Conversation so far:", .answer = testing::sequence({openai::completionResponse({.content = "Bench title"})})},
                     {.lastUserHolds = "Context data;", .answer = testing::sequence({openai::completionResponse({.content = "Next please"})})}},
                    testing::sequence({turn})));
  // The stream is a temporary, closed at the end of this statement, so the config is written out
  // before the agent is started.
  std::ofstream(a.dir + "/config.json") << dumpJSON(
      nlohmann::json{{"manager_token", "T"},
                     {"provider", "openai_compat"},
                     {"openai_compat_url", a.fake->baseURL() + std::string(openai::kChatPath)},
                     {"openai_compat_key", "bench-key"},
                     {"disable_plimbo_suggestions", !helpers},
                     {"anthropic_model", "fake-1"}});
  a.port = testing::freePort();
  std::vector<std::pair<std::string, std::string>> env = {{"KELTO_DATA_DIR", a.dir},
                                                          {"KELTO_PLIMBO_DOMAIN", "127.0.0.1"}};
  a.process = std::make_unique<testing::AgentProcess>(
      testing::AgentOptions{{"--standalone", "--port", std::to_string(a.port)}, env, a.dir, a.dir + "/agent.log"});
  if (!a.process->waitServing(a.port, 60s)) die("agent did not start: " + a.process->log());
  return a;
}

// The process is ended first so that it no longer uses the folder being removed. Removal errors
// land in ec and are ignored, since the figures are already taken.
void stopAgent(Agent& a) {
  a.process.reset();
  std::error_code ec;
  std::filesystem::remove_all(a.dir, ec);
}

http::ClientRequest chatRequest(int port, const std::string& session) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/chat";
  // The token must equal manager_token in the config that startAgent writes.
  req.headers.add("Authorization", "Bearer T");
  req.body = dumpJSON(nlohmann::json{{"message", "Please plan our move to the new office"}, {"session_key", session}});
  req.options.noProxy = true;
  return req;
}

// The prefix decides whether a conversation is named: turn 7 is "webui:bench-7" with helpers on
// and "bench:7" with them off. A new n gives a new conversation.
std::string key(bool helpers, int n) { return (helpers ? "webui:bench-" : "bench:") + std::to_string(n); }

double firstChunkMS(Agent& a, bool helpers, int n) {
  auto transport = http::newCurlTransport();
  auto t0 = Steady::now();
  auto r = transport->roundTrip(Context::background(), chatRequest(a.port, key(helpers, n)));
  if (!r) die("chat");
  double at = -1;
  // Reading goes on after the first chunk, up to the end of the body or a read error, so one
  // turn's stream is drained before the next turn is sent.
  while (auto line = r->body->readLine(1 << 20)) {
    if (!*line) break;
    // The negative start value marks "not seen yet", so later chunks leave the first time in
    // place.
    if (at < 0 && (*line)->find("\"type\":\"chunk\"") != std::string::npos) at = msSince(t0);
  }
  if (at < 0) die("no chunk");
  return at;
}

void firstChunk(const std::string& folder) {
  for (bool helpers : {false, true}) {
    Agent a = startAgent(folder, helpers);
    std::vector<double> ms;
    for (int i = 0; i < 100; ++i) ms.push_back(firstChunkMS(a, helpers, i));
    std::printf("queued to first chunk, helpers %-3s  %7.2f ms (median of 100)\n", helpers ? "on" : "off", median(ms));
    stopAgent(a);
  }
}

// Values come back as the status file gives them: VmRSS in kB, but Threads as a plain count.
long procField(pid_t pid, const std::string& field) { return bench::procStatusKB(pid, field); }

void burst(const std::string& folder) {
  for (bool helpers : {false, true}) {
    Agent a = startAgent(folder, helpers);
    const pid_t pid = a.process->pid();
    const long before = procField(pid, "VmRSS");
    std::atomic<bool> sampling{true};
    // Not atomic: the sampler thread alone writes it, and it is read here after the join. Sampling
    // every 2 ms can miss a shorter spike, so the printed peak is a lower bound.
    long peak = 0;
    std::thread sampler([&] {
      while (sampling) {
        peak = std::max(peak, procField(pid, "Threads"));
        std::this_thread::sleep_for(2ms);
      }
    });
    std::vector<std::thread> turns;
    for (int i = 0; i < 100; ++i) {
      // i is captured by value because the loop changes it while the threads run; the rest
      // outlives them, as they are joined below.
      turns.emplace_back([&, i] {
        auto r = http::fetch(Context::background(), chatRequest(a.port, key(helpers, 1000 + i)), 1 << 20);
        if (!r || r->body.find("\"type\":\"done\"") == std::string::npos) die("turn did not finish");
      });
    }
    for (auto& t : turns) t.join();
    // The helpers' work ends after the turns: wait until the thread count is back down.
    const auto deadline = Steady::now() + 60s;
    long threads = procField(pid, "Threads");
    // Settled means that two readings a second apart agree: 40, 12, 12 stops at the third.
    // Starting last at -1 forces at least one such wait, and the deadline ends a count that keeps
    // moving.
    for (long last = -1; Steady::now() < deadline && threads != last;) {
      last = threads;
      std::this_thread::sleep_for(1s);
      threads = procField(pid, "Threads");
    }
    sampling = false;
    sampler.join();
    std::printf("100 turns at once, helpers %-3s: peak threads %ld, threads after %ld, RSS %ld kB before, %ld kB after\n",
                helpers ? "on" : "off", peak, threads, before, procField(pid, "VmRSS"));
    stopAgent(a);
  }
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  // The measurement is the second argument, so choosing one means naming a folder too. Without it
  // all three run; an unknown name runs none and still returns 0.
  const std::string what = argc > 2 ? argv[2] : "";
  if (what.empty() || what == "budget") kelto::budget();
  if (what.empty() || what == "first-chunk") kelto::firstChunk(folder);
  if (what.empty() || what == "burst") kelto::burst(folder);
  return 0;
}
