// Model-round costs: a /chat turn to its done event against the fake model answering at once (the
// fake's own round trip measured raw in the same run), the model history of 2,000 rows and 256
// sealed steps, and 25,000 streamed 8-byte chunks through the agent to one follower against the
// same stream read raw from the fake.
//
//   model_rounds [folder] [turn|history|chunks]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "app/schema_steps.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/store.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/openai_dialect.hpp"
#include "support/agent_process.hpp"
#include "turns/execution_history.hpp"
#include "turns/model_history.hpp"

namespace kelto {
namespace {

using bench::median;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
[[noreturn]] void die(const std::string& what) { bench::die("model_rounds", what); }

double msSince(Steady::time_point t0) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

// Runs the sqlite3 command-line tool on the database file, because the agent that uses it is a
// separate process. The statement is one argument of its own.
void sqlite(const std::string& db, const std::string& statement) {
  CommandOptions co;
  co.process.argv = {"sqlite3", db, statement};
  auto r = runCommand(Context::background(), std::move(co));
  if (!r || !r->status.success()) die("sqlite3: " + statement);
}

// The bearer token must equal the manager_token that startAgent writes to the config. The proxy is
// bypassed so that the loopback call goes direct.
http::ClientRequest chatRequest(int port, const std::string& session, const std::string& message) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/chat";
  req.headers.add("Authorization", "Bearer T");
  req.body = dumpJSON(nlohmann::json{{"message", message}, {"session_key", session}});
  req.options.noProxy = true;
  return req;
}

// Members are destroyed in reverse order, so the process goes before the fake server it calls.
struct Agent {
  std::string dir;
  std::unique_ptr<testing::FakeModelServer> fake;
  std::unique_ptr<testing::AgentProcess> process;
  int port = 0;
};

// Starts a fake model and a real agent process pointed at it, and returns once the agent serves on
// its port. Failing that within 60 seconds, the program ends with the agent's log in the message.
Agent startAgent(const std::string& folder) {
  Agent a;
  a.dir = folder + "/model-rounds-bench-" + std::to_string(::getpid());
  if (!makeDirs(a.dir, 0700)) die("folder");
  auto made = testing::FakeModelServer::create();
  if (!made) die(made.error().text());
  a.fake = std::move(*made);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the agent starts and needs it.
  std::ofstream(a.dir + "/config.json") << dumpJSON(
      nlohmann::json{{"manager_token", "T"},
                     {"provider", "openai_compat"},
                     {"openai_compat_url", a.fake->baseURL() + std::string(testing::openai::kChatPath)},
                     {"anthropic_model", "fake-1"}});
  a.port = testing::freePort();
  a.process = std::make_unique<testing::AgentProcess>(
      testing::AgentOptions{{"--standalone", "--port", std::to_string(a.port)},
                            {{"KELTO_DATA_DIR", a.dir}},
                            a.dir,
                            a.dir + "/agent.log"});
  if (!a.process->waitServing(a.port, 60s)) die("agent did not start: " + a.process->log());
  return a;
}

// Measures whole turns through the agent, then sends the last model request the fake recorded
// straight back to it. The difference of the two medians is what the agent adds: 9 ms and 2 ms,
// say, would give 7 ms.
void turnOverhead(const std::string& folder) {
  Agent a = startAgent(folder);
  const auto answer = testing::openai::StreamBuilder("fake-1")
                          .content({"Hi", " there"})
                          .finish("stop")
                          .usage({.promptTokens = 10, .completionTokens = 5})
                          .done()
                          .response();
  a.fake->route("POST", std::string(testing::openai::kChatPath), {answer});
  auto transport = http::newCurlTransport();
  // Fill the conversations' history first: 50 stored rows each.
  constexpr int kTurns = 100;
  for (int t = 0; t < kTurns; ++t) {
    // The recursive query counts i from 1 to 50, odd rows from the user and even ones from the
    // assistant, so each history ends with an assistant row. Each turn has its own session and
    // thus starts from the same 50 rows.
    sqlite(
        a.dir + "/agent.db",
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<50) "
        "INSERT INTO conversations(session_key,role,content) SELECT 'bench-" +
            std::to_string(t) +
            "', CASE i%2 WHEN 1 THEN 'user' ELSE 'assistant' END, 'a stored message of a few words' FROM n");
  }
  std::vector<double> turnMS, rawMS;
  std::string sentBody;
  for (int t = 0; t < kTurns; ++t) {
    auto t0 = Steady::now();
    // fetch returns with the whole body, so the time runs to the end of the event stream. The
    // search for the done event tells a finished turn from one that broke off.
    auto r = http::fetch(Context::background(), chatRequest(a.port, "bench-" + std::to_string(t), "hello"),
                         1 << 20);
    if (!r || r->body.find("\"type\":\"done\"") == std::string::npos) die("turn did not finish");
    turnMS.push_back(msSince(t0));
  }
  // The agent's own request, history included, so that the raw calls send the fake the same bytes.
  sentBody = a.fake->requests().back().body;
  for (int t = 0; t < kTurns; ++t) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = a.fake->baseURL() + std::string(testing::openai::kChatPath);
    req.body = sentBody;
    req.options.noProxy = true;
    auto t0 = Steady::now();
    auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
    if (!r) die("raw call");
    rawMS.push_back(msSince(t0));
  }
  std::printf("/chat to done, 50 stored rows       %7.2f ms (median of %d)\n", median(turnMS), kTurns);
  std::printf("the fake's answer read raw          %7.2f ms\n", median(rawMS));
  std::printf("round overhead                      %7.2f ms\n", median(turnMS) - median(rawMS));
  // The agent is released first, since its database and log lie in the folder removed next. With
  // an error code, a failed removal does not throw.
  a.process.reset();
  std::error_code ec;
  std::filesystem::remove_all(a.dir, ec);
}

// Runs in this process without an agent: it stores the rows and steps through the store's own
// functions, then times only the reading back.
void historyLoad(const std::string& folder) {
  const std::string dir = folder + "/model-history-bench-" + std::to_string(::getpid());
  if (!makeDirs(dir, 0700)) die("folder");
  Config cfg;
  cfg.dataDir = dir;
  cfg.anthropicModel = "claude-bench";
  // initAgentDB takes no path, so the config with the data folder is published before it.
  publishConfig(cfg);
  if (auto st = initAgentDB(); !st) die(st.error().text());
  const Context bg = Context::background();
  std::vector<std::int64_t> users;
  for (int i = 0; i < 2000; ++i) {
    auto id = insertMessageWithImage(bg, "bench", i % 2 == 0 ? "user" : "assistant",
                                     "a stored message of a few more words than one", "");
    if (!id) die(id.error().text());
    if (i % 2 == 0) users.push_back(*id);
  }
  for (int s = 0; s < 256; ++s) {
    // Of 2,000 rows the even ones are the user's, so users holds 1,000 ids. Step 0 is anchored to
    // the last of them (index 999), step 199 to index 800, and step 200 starts again at 999. The
    // newest 200 user rows thus carry all 256 steps, 56 of them two each.
    const std::int64_t anchor = users[users.size() - 1 - static_cast<std::size_t>(s % 200)];
    auto step = startExecutionStep(bg, "bench", anchor, "shell", R"({"command":"ls -la /tmp"})", nullptr);
    if (!step) die(step.error().text());
    if (!finishExecutionStep(bg, *step, "shell", R"({"command":"ls -la /tmp"})", "succeeded",
                             std::string(600, 'r') + "\n[exit: 0]"))
      die("finish step");
  }
  std::vector<double> ms;
  for (int r = 0; r < 20; ++r) {
    auto t0 = Steady::now();
    auto h = modelConversationHistory(bg, "bench", -1);
    if (!h) die(h.error().text());
    ms.push_back(msSince(t0));
  }
  std::printf("model history, 2000 rows, 256 steps %7.2f ms (median of 20)\n", median(ms));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// 25,000 pieces of 8 bytes make 200,000 bytes of text, so the cost of each piece outweighs that of
// the text.
testing::ScriptedResponse manyChunks() {
  testing::openai::StreamBuilder b("fake-1");
  std::vector<std::string> pieces(25000, "8 bytes.");
  b.content(std::move(pieces)).finish("stop").usage({.promptTokens = 10, .completionTokens = 5}).done();
  return b.response();
}

// Reads the same scripted stream twice in each round, first straight from the fake and then
// through the agent's /chat, and compares the chunks per second.
void chunkRate(const std::string& folder) {
  Agent a = startAgent(folder);
  a.fake->route("POST", std::string(testing::openai::kChatPath), {manyChunks()});
  auto transport = http::newCurlTransport();
  std::vector<double> rawRate, agentRate;
  for (int r = 0; r < 5; ++r) {
    http::ClientRequest raw;
    raw.method = "POST";
    raw.url = a.fake->baseURL() + std::string(testing::openai::kChatPath);
    raw.body = "{}";
    raw.options.noProxy = true;
    auto t0 = Steady::now();
    auto rr = transport->roundTrip(Context::background(), std::move(raw));
    if (!rr) die("raw stream");
    int lines = 0;
    // A failed read ends the loop, and an empty value inside a good result marks the end of the
    // stream.
    while (auto line = rr->body->readLine(1 << 20)) {
      if (!*line) break;
      if ((*line)->find("8 bytes.") != std::string::npos) ++lines;
    }
    // The rate uses the lines counted, not the 25,000 scripted: 25,000 lines in 500 ms make 50,000
    // a second.
    rawRate.push_back(lines / (msSince(t0) / 1000.0));

    // The clock starts before the request, so the agent's work ahead of the first chunk is part of
    // its rate. A new session in each round keeps earlier answers out of the history.
    t0 = Steady::now();
    auto cr =
        transport->roundTrip(Context::background(), chatRequest(a.port, "chunks-" + std::to_string(r), "go"));
    if (!cr) die("chat stream");
    int chunks = 0;
    while (auto line = cr->body->readLine(1 << 20)) {
      if (!*line) break;
      // Counts events, not bytes: a chunk event adds one however much text it carries.
      if ((*line)->starts_with("data: {\"type\":\"chunk\"")) ++chunks;
    }
    agentRate.push_back(chunks / (msSince(t0) / 1000.0));
  }
  std::printf("chunks read raw from the fake       %9.0f chunks/s\n", median(rawRate));
  std::printf("chunks through the agent            %9.0f chunks/s (%.0f%%)\n", median(agentRate),
              100.0 * median(agentRate) / median(rawRate));
  a.process.reset();
  std::error_code ec;
  std::filesystem::remove_all(a.dir, ec);
}

// The part to run is the second argument, so choosing one means giving the folder too. Without it
// all three run; a name that matches none runs nothing and still returns 0.
int run(int argc, char** argv) {
  setLogDiscard(true);
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  const std::string only = argc > 2 ? argv[2] : "";
  if (only.empty() || only == "history") historyLoad(folder);
  if (only.empty() || only == "turn") turnOverhead(folder);
  if (only.empty() || only == "chunks") chunkRate(folder);
  return 0;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) { return kelto::run(argc, argv); }
