// The Codex turn and its app-server client against the fake codex: what reaches Codex, the turn's
// events, the saved answer, the thread record and the failures.
#include "cli_turns/codex_turn.hpp"

#include <filesystem>
#include <fstream>
#include <thread>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "cli_engines/cli_binaries.hpp"
#include "cli_engines/cli_table.hpp"
#include "cli_engines/engine_choice.hpp"
#include "cli_turns/cli_sessions.hpp"
#include "manager/usage_reports.hpp"
#include "session/session_prefs.hpp"
#include "session/tests/session_db_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_programs.hpp"
#include "support/process_gone.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "turns/cli_steering.hpp"
#include "turns/message_queue.hpp"
#include "turns/turn_event.hpp"
#include "turns/token_estimates.hpp"
#include "turns/turn_schema.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using kelto::testing::ScopedEnv;
using kelto::testing::TempDir;
using kelto::testing::writeTestFile;

// Each test scripts the fake codex by writing scenario.json, runs a turn against it and reads the
// fake's log to see what was sent. The environment set in SetUp is how the fake learns both paths,
// so it must be in place before a turn starts the program. Events come back through run(), usage
// reports through usage_.
class CodexTurnTest : public testing::SessionDBTest {
 protected:
  void SetUp() override {
    SessionDBTest::SetUp();
    env_.set("HOME", home_.path())
        .set("XDG_DATA_HOME", home_.file("data"))
        .set("CODEX_CLI_PATH", kelto::testing::fakeProgramDir() + "/codex")
        .set("FAKE_LOG", home_.file("log"))
        .set("FAKE_SCENARIO", home_.file("scenario.json"));
    // The hook captures this, so it must not outlive the fixture; TearDown replaces it before the
    // members go.
    ManagerReportHooks hooks;
    hooks.usage = [this](const UsageReport& r) { usage_.push_back(r); };
    setManagerReportHooksForTesting(hooks);
    // The model cache lives outside the fixture. Without a reset here and in TearDown, a listing
    // from one test could answer the next.
    resetCodexModelCacheForTesting();
  }
  void TearDown() override {
    setManagerReportHooksForTesting({});
    resetCodexModelCacheForTesting();
    SessionDBTest::TearDown();
  }
  void scenario(const json& s) {
    writeTestFile(home_.file("scenario.json"), dumpJSON(s));
    // Dropping the log makes received() show just what was sent since this call. A test that
    // compares two turns has to call scenario() before each.
    std::remove(home_.file("log").c_str());
  }
  // As the turn loop does: the conversation runs on Codex and the user's row is stored first.
  std::vector<SSEEvent> run(const std::string& key, const std::string& text = "hello",
                            const Context& ctx = Context::background()) {
    // The upsert fills in codex-cli only where the model is NULL or empty, so a model chosen
    // earlier with setModel(), such as codex-cli/gpt-x, survives the run.
    exec("INSERT INTO session_meta(session_key, model) VALUES(?, 'codex-cli') ON CONFLICT(session_key) DO UPDATE "
         "SET model=CASE WHEN COALESCE(model,'')='' THEN 'codex-cli' ELSE model END",
         {key});
    // Each run adds one user row, which counts towards what a thread is expected to hold.
    exec("INSERT INTO conversations(session_key, role, content) VALUES(?, 'user', ?)", {key, text});
    std::vector<SSEEvent> events;
    streamCodexCode(ctx, [&](SSEEvent ev) { events.push_back(std::move(ev)); }, key, text, {});
    return events;
  }
  // The agent's lines as the fake received them.
  std::vector<json> received() {
    // One JSON value per line; a line that does not parse throws and fails the test. A log that
    // does not exist gives an empty list.
    std::vector<json> out;
    std::ifstream in(home_.file("log"));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // Returns the first message with that method, or JSON null when it was not sent, which is how
  // tests show that a request is absent. Replies carry no method and are passed over through the
  // empty default. Indexing the returned null by key gives null again, so a chained lookup fails
  // its comparison instead of throwing.
  json request(const std::string& method) {
    for (const json& j : received()) {
      if (j.value("method", "") == method) return j;
    }
    return nullptr;
  }
  // Joins type and status so that a whole sequence compares in one line: a done event with status
  // completed reads "done:completed", while a chunk without status stays "chunk".
  static std::vector<std::string> types(const std::vector<SSEEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.type + (e.status.empty() ? "" : ":" + e.status));
    return out;
  }
  // Unlike the upsert in run(), this one replaces a model that is already set.
  void setModel(const std::string& key, const std::string& model) {
    exec("INSERT INTO session_meta(session_key, model) VALUES(?, ?) ON CONFLICT(session_key) DO UPDATE SET model=excluded.model",
         {key, model});
  }

  // Declared before env_, whose variables hold paths inside it; members are destroyed in reverse
  // order, so env_ goes first.
  TempDir home_;
  ScopedEnv env_;
  std::vector<UsageReport> usage_;
};

// Three turns in one conversation: the first starts thr_1, the second resumes it, and the third
// starts afresh because a row was added between turns without passing through Codex.
TEST_F(CodexTurnTest, FirstTurnStartsAThreadAndTheNextResumesIt) {
  scenario(json::object());
  auto events = run("webui:a", "first question");
  // An empty scenario leaves the fake to its default answer, streamed in two pieces; the done
  // event repeats the answer in full.
  EXPECT_EQ(types(events), (std::vector<std::string>{"chunk", "chunk", "done:completed"}));
  EXPECT_EQ(events.back().content, "Hello there");

  auto lines = received();
  // Four is the minimum for initialize, initialized, thread/start and turn/start, and the check
  // guards the indexing below.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0]["method"], "initialize");
  EXPECT_EQ(lines[0]["id"], 1);
  EXPECT_FALSE(lines[0].contains("jsonrpc"));
  EXPECT_EQ(lines[0]["params"]["clientInfo"]["name"], "kelto_agent");
  EXPECT_EQ(lines[0]["params"]["clientInfo"]["title"], "Kelto Agent");
  // Comparing the whole object also shows that the notification has neither an id nor params.
  EXPECT_EQ(lines[1], json::parse(R"({"method":"initialized"})"));
  json start = request("thread/start");
  ASSERT_TRUE(start.is_object());
  EXPECT_TRUE(start["params"]["cwd"].get<std::string>().starts_with("/"));
  EXPECT_EQ(start["params"]["approvalPolicy"], "never");
  EXPECT_EQ(start["params"]["sandbox"], "danger-full-access");
  // Plain codex-cli names no model, so the field is left out instead of being sent empty.
  EXPECT_FALSE(start["params"].contains("model"));
  // The dotted name is one flat key in config, not a path through nested objects.
  const json& mcp = start["params"]["config"]["mcp_servers.kelto"];
  EXPECT_EQ(mcp["args"], json::array({"--mcp"}));
  EXPECT_EQ(mcp["required"], true);
  EXPECT_EQ(mcp["env"]["KELTO_MCP_KB_ONLY"], "1");
  json turn = request("turn/start");
  EXPECT_EQ(turn["params"]["threadId"], "thr_1");
  EXPECT_EQ(turn["params"]["input"][0]["type"], "text");
  // A search, not an equality: the text that opens a thread may hold more than the user's message.
  // The resumed turn below is compared exactly, because its thread already has what came before.
  EXPECT_NE(turn["params"]["input"][0]["text"].get<std::string>().find("first question"), std::string::npos);
  // This saved id is what lets the next run() send thread/resume.
  EXPECT_EQ(cliSessionStateFor("codex-cli", "webui:a").id, "thr_1");
  ASSERT_EQ(usage_.size(), 1u);
  EXPECT_EQ(usage_[0].channel, "codex-cli");
  EXPECT_EQ(usage_[0].costSource, "cli");
  EXPECT_EQ(usage_[0].userContent, "first question");

  scenario(json::object());
  events = run("webui:a", "second");
  EXPECT_EQ(events.back().status, "completed");
  json resume = request("thread/resume");
  ASSERT_TRUE(resume.is_object());
  EXPECT_EQ(resume["params"]["threadId"], "thr_1");
  EXPECT_EQ(resume["params"]["excludeTurns"], true);
  EXPECT_EQ(request("turn/start")["params"]["input"][0]["text"], "second");

  // A row written outside Codex: the thread no longer holds the whole conversation.
  exec("INSERT INTO conversations(session_key, role, content) VALUES('webui:a', 'user', 'elsewhere')");
  scenario(json::object());
  (void)run("webui:a", "third");
  // Both checks are needed: a start alone would not rule out that the old thread was resumed
  // first.
  EXPECT_TRUE(request("thread/start").is_object());
  EXPECT_TRUE(request("thread/resume").is_null());
}

// With permission "ask" the thread runs read-only and may request approval. Nobody can answer
// within the turn, so the request is declined and the turn ends interrupted, although Codex itself
// reports completed.
TEST_F(CodexTurnTest, ApprovalsAreDeclinedAndUnknownRequestsRefused) {
  SessionPrefsChange ask;
  ask.permission = "ask";
  ASSERT_TRUE(setSessionPrefsWithOptions("webui:p", ask));
  // Request 7 has a method the client does not know, request 9 is a real approval. Each must be
  // answered under its own id, or the fake would be left waiting for a reply.
  scenario(json::parse(R"({"turn":[
    {"notify":"turn/started","params":{"threadId":"thr_1","turn":{"id":"turn_1"}}},
    {"request":"x/y","id":7,"params":{}},
    {"request":"item/commandExecution/requestApproval","id":9,"params":{"command":"rm -rf /"}},
    {"notify":"item/completed","params":{"item":{"id":"m","type":"agentMessage","text":"tried"}}},
    {"notify":"turn/completed","params":{"turn":{"id":"turn_1","status":"completed"}}}]})"));
  auto events = run("webui:p");
  json start = request("thread/start");
  EXPECT_EQ(start["params"]["sandbox"], "read-only");
  EXPECT_EQ(start["params"]["approvalPolicy"], "on-request");
  auto lines = received();
  std::vector<json> replies;
  for (const json& j : lines) {
    // An id without a method marks a reply; the agent's own requests have both, and its
    // notifications have a method alone.
    if (!j.contains("method") && j.contains("id")) replies.push_back(j);
  }
  // -32601 is JSON-RPC's "method not found". An error, unlike an empty result, cannot be read as
  // consent.
  EXPECT_NE(std::find(replies.begin(), replies.end(),
                      json::parse(R"({"id":7,"error":{"code":-32601,"message":"Unsupported client request; no action was approved"}})")),
            replies.end());
  EXPECT_NE(std::find(replies.begin(), replies.end(), json::parse(R"({"id":9,"result":{"decision":"decline"}})")),
            replies.end());
  // One reply_ok line for each of the two requests.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), json{{"reply_ok", true}}), 2);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().status, "interrupted");
  // The text Codex produced is kept, and the approval notice follows after a blank line.
  EXPECT_TRUE(events.back().content.starts_with("tried\n\n"));
  EXPECT_TRUE(events.back().content.ends_with(
      "Codex needs approval for an action. Review the proposed action and approve it in this conversation before "
      "continuing."));
  EXPECT_NE(std::find(types(events).begin(), types(events).end(), "error"), types(events).end());
}

// The second usage update has no modelContextWindow, so the 200000 from the first must carry over
// to it, to the done event and to the settings table.
TEST_F(CodexTurnTest, ContextWindowIsKeptAndReported) {
  scenario(json::parse(R"({"turn":[
    {"notify":"turn/started","params":{"threadId":"thr_1","turn":{"id":"turn_1"}}},
    {"notify":"thread/tokenUsage/updated","params":{"tokenUsage":{"last":{"inputTokens":1200,"outputTokens":30},"modelContextWindow":200000}}},
    {"notify":"thread/tokenUsage/updated","params":{"tokenUsage":{"last":{"inputTokens":1300,"outputTokens":40}}}},
    {"notify":"item/agentMessage/delta","params":{"delta":"ok"}},
    {"notify":"turn/completed","params":{"turn":{"id":"turn_1","status":"completed"}}}]})"));
  auto events = run("webui:w");
  std::vector<SSEEvent> usage;
  for (const auto& e : events) {
    if (e.type == "context_usage") usage.push_back(e);
  }
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[0].contextTokens, 1200);
  EXPECT_EQ(usage[0].contextWindow, 200000);
  EXPECT_EQ(usage[1].contextWindow, 200000);
  // The key joins the session key and the model, so a window learned for one conversation and
  // model is not applied to another.
  EXPECT_EQ(rows("SELECT value FROM settings WHERE key='codex-window:webui:w:codex-cli'"),
            std::vector<std::string>{"200000"});
  // The last update replaces the earlier one: 1300, not 1200 + 1300 = 2500.
  EXPECT_EQ(events.back().contextTokens, 1300);
  EXPECT_EQ(events.back().outputTokens, 40);
  EXPECT_EQ(events.back().contextWindow, 200000);
}

// However the connection breaks, the turn must end with exactly one done event, marked
// interrupted, whose content gives the reason. The cases share one conversation, so each turn
// after the first also follows a failed one.
TEST_F(CodexTurnTest, BrokenConnectionsEndTheTurnInterrupted) {
  // The turn member is the list of steps the fake plays, and expected is a fragment of the final
  // content. The oversized case asks for 8388700 bytes, 92 more than 8 MiB (8388608).
  struct Case {
    const char* name;
    std::string turn;
    std::string expected;
  } cases[] = {
      {"exit", R"([{"stderr":"boom"},{"exit":3}])", "Codex connection closed before completion: boom"},
      {"non-JSON", R"([{"raw":"not json"}])", "Invalid Codex protocol response"},
      {"empty line", R"([{"raw":""}])", "Invalid Codex protocol response"},
      {"array", R"([{"raw":"[1]"}])", "Invalid Codex protocol response"},
      {"params", R"([{"raw":"{\"method\":\"turn/started\",\"params\":[1]}"}])", "params is not an object"},
      {"oversized", R"([{"oversized":8388700}])", "line"},
      {"turn failed", R"([{"notify":"turn/completed","params":{"turn":{"id":"t","status":"failed","error":{"message":"quota"}}}}])",
       "Codex turn failed: quota"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scenario(json{{"turn", json::parse(c.turn)}});
    auto events = run("webui:x");
    ASSERT_FALSE(events.empty());
    // A failure and the closing of the connection that follows it must not both report the end.
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const SSEEvent& e) { return e.type == "done"; }), 1);
    EXPECT_EQ(events.back().status, "interrupted");
    EXPECT_NE(events.back().content.find(c.expected), std::string::npos) << events.back().content;
  }
}

// The thread exists by the time turn/start is refused, but it never received the message. Resuming
// it would leave a gap in what Codex knows, so the saved id is dropped.
TEST_F(CodexTurnTest, FailedTurnStartDropsTheThreadSoTheNextTurnSendsEverything) {
  scenario(json::parse(R"({"turn_start_error":{"code":-32000,"message":"busy"}})"));
  auto events = run("webui:s", "lost message");
  EXPECT_EQ(events.back().status, "interrupted");
  EXPECT_NE(events.back().content.find("turn/start: busy"), std::string::npos);
  // An empty id means that no thread is recorded, which makes the retry send thread/start.
  EXPECT_EQ(cliSessionStateFor("codex-cli", "webui:s").id, "");

  scenario(json::object());
  (void)run("webui:s", "retry");
  json start = request("thread/start");
  ASSERT_TRUE(start.is_object());
  const std::string prompt = request("turn/start")["params"]["input"][0]["text"];
  EXPECT_NE(prompt.find("retry"), std::string::npos);
}

// The model is passed when the thread starts and again with the turn. The effort is looked for in
// turn/start, where the stored name extra_high has become xhigh, one of the efforts the listing
// gives for gpt-x.
TEST_F(CodexTurnTest, ModelAndEffortReachBothCalls) {
  setModel("webui:m", "codex-cli/gpt-x");
  SessionPrefsChange effort;
  effort.effort = "extra_high";
  ASSERT_TRUE(setSessionPrefsWithOptions("webui:m", effort));
  scenario(json::parse(R"({"models":[{"data":[{"model":"gpt-x","defaultReasoningEffort":"medium",
    "supportedReasoningEfforts":[{"reasoningEffort":"medium","description":"M"},{"reasoningEffort":"xhigh","description":"X"}]}],
    "nextCursor":""}]})"));
  (void)run("webui:m");
  EXPECT_EQ(request("thread/start")["params"]["model"], "gpt-x");
  json turn = request("turn/start");
  EXPECT_EQ(turn["params"]["model"], "gpt-x");
  EXPECT_EQ(turn["params"]["effort"], "xhigh");
}

// Feeds notifications straight into CodexTurnOutput without a process, to pin how each kind of
// item maps to an event, to the streamed text and to the final answer.
TEST_F(CodexTurnTest, ItemsBecomeEvents) {
  std::vector<SSEEvent> events;
  CodexTurnOutput out;
  out.session = "webui:i";
  out.thread = "thr_1";
  out.turn = "turn_1";
  out.emit = [&](SSEEvent e) { events.push_back(std::move(e)); };
  // Hands back what event() returns: true for a notification that was used or deliberately
  // ignored, false for one that is malformed.
  auto feed = [&](const char* method, const char* params) {
    CodexRPCMessage m;
    m.method = method;
    m.params = json::parse(params);
    return out.event(m);
  };
  ASSERT_TRUE(feed("item/started", R"({"item":{"id":"c1","type":"commandExecution","command":"ls"}})"));
  // Codex calls the command completed, but exit code 2 turns the event into "failed".
  ASSERT_TRUE(feed("item/completed",
                   R"({"item":{"id":"c1","type":"commandExecution","command":"ls","status":"completed","exitCode":2,"aggregatedOutput":"no"}})"));
  // "declined" becomes "blocked". The item had no item/started before it and still gives an event.
  ASSERT_TRUE(feed("item/completed", R"({"item":{"id":"w","type":"webSearch","status":"declined"}})"));
  ASSERT_TRUE(feed("item/completed", R"({"item":{"id":"m","type":"agentMessage","text":"thinking aloud","phase":"commentary"}})"));
  // Field names match whatever their case: THREADID is read as the thread id, and since "other" is
  // not thr_1 the delta is dropped without an error.
  ASSERT_TRUE(feed("item/agentMessage/delta", R"({"THREADID":"other","delta":"ignored"})"));
  ASSERT_TRUE(feed("item/agentMessage/delta", R"({"Delta":"Hi"})"));
  // "Hi" has already been streamed, so the full text sends no further chunk and just sets the
  // final answer.
  ASSERT_TRUE(feed("item/completed", R"({"item":{"id":"m2","type":"agentMessage","text":"Hi all"}})"));
  // A number where the item id should be a string makes the notification malformed.
  EXPECT_FALSE(feed("item/completed", R"({"item":{"id":5}})"));
  // The five are the command's start and end, the web search, the commentary and the "Hi" chunk.
  // The foreign delta, the finished second message and the malformed item add none.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].type, "tool_use");
  EXPECT_EQ(events[0].tool, "shell");
  EXPECT_EQ(events[0].content, "ls");
  EXPECT_EQ(events[1].status, "failed");
  EXPECT_EQ(events[1].content, "no");
  EXPECT_EQ(events[2].status, "blocked");
  EXPECT_EQ(events[2].tool, "webSearch");
  // The commentary was the first agent message with nothing streamed: shown, never final.
  EXPECT_EQ(events[3].content, "thinking aloud");
  EXPECT_EQ(events[4].content, "Hi");
  EXPECT_EQ(out.final, "Hi all");
  // text holds what was streamed as the answer, final what the finished message said; the
  // commentary is in neither.
  EXPECT_EQ(out.text, "Hi");
}

// When CODEX_CLI_PATH names something unusable, the search stops there and the turn says Codex is
// not installed. Other places are tried only once the variable no longer names a path.
TEST_F(CodexTurnTest, ExplicitPathIsFinalAndNvmVersionsComeInOrder) {
  const std::string fake = kelto::testing::fakeProgramDir() + "/codex";
  writeTestFile(home_.file("plain"), "x");
  // A directory, a path that does not exist and a file that is not a program.
  for (const std::string& path : {home_.path(), home_.file("missing"), home_.file("plain")}) {
    env_.set("CODEX_CLI_PATH", path);
    EXPECT_EQ(findCodexBinary(), std::nullopt) << path;
    std::vector<SSEEvent> events = run("webui:n");
    EXPECT_NE(events.back().content.find(kCodexNotInstalled), std::string::npos);
  }
  // This PATH directory is never created, so whatever is found must come from the places under
  // HOME.
  env_.set("CODEX_CLI_PATH", "").set("PATH", home_.file("empty"));
  // The newer version is created first, so the result cannot depend on creation order: v18.2.0
  // sorts before v20.1.0 and is taken.
  for (const char* v : {"v20.1.0", "v18.2.0"}) {
    const std::string dir = home_.file(std::string(".nvm/versions/node/") + v + "/bin");
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(fake, dir + "/codex");
  }
  EXPECT_EQ(findCodexBinary(), home_.file(".nvm/versions/node/v18.2.0/bin/codex"));
  // The nvm copies stay in place, which shows that .local/bin is looked at before them.
  std::filesystem::create_directories(home_.file(".local/bin"));
  std::filesystem::copy_file(fake, home_.file(".local/bin/codex"));
  EXPECT_EQ(findCodexBinary(), home_.file(".local/bin/codex"));
}

// While initialize is pending, the fake sends a request of its own and two responses with the
// wrong id. The string "1" must not match the number 1, nor may 2, and the connection must still
// be usable for the next call.
TEST_F(CodexTurnTest, HandshakeAnswersRequestsAndSkipsForeignResponses) {
  scenario(json::parse(R"({"init_request":{"id":"s1","method":"some/request","params":{}},
    "init_raw":["{\"id\":\"1\",\"result\":{}}","{\"id\":2,\"result\":{}}"]})"));
  Result<std::unique_ptr<CodexRPC>> rpc = CodexRPC::start(Context::background());
  ASSERT_TRUE(rpc) << rpc.error().text();
  Result<json> r = (*rpc)->call(Context::background(), "thread/start", json::object());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["thread"]["id"], "thr_1");
  (*rpc)->close();
  (*rpc)->close();
  // The second close() above has to be harmless.
  auto lines = received();
  // The reply repeats the id as the string it came as.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      json::parse(R"({"id":"s1","error":{"code":-32601,"message":"Client operation unavailable"}})")),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), json{{"reply_ok", true}}), lines.end());
}

TEST_F(CodexTurnTest, StderrTailKeepsTheLastBytes) {
  CLIDiagnosticTail tail;
  tail.write(std::string(6000, 'a'));
  tail.write(std::string(4000, 'b'));
  // 10000 bytes were written and 4096 are kept: all 4000 of b and the last 96 of a.
  EXPECT_EQ(tail.text(), std::string(96, 'a') + std::string(4000, 'b'));
  // The cut keeps the front of the tail: 96 + 404 = 500 bytes, then the ellipsis.
  EXPECT_EQ(cutDiagnostic(tail.text()), std::string(96, 'a') + std::string(404, 'b') + "…");
}

// Two limits end the paging, a cursor that comes back and a maximum of ten pages; the cache keeps
// repeated questions from starting Codex again.
TEST_F(CodexTurnTest, ModelListingIsCachedAndPagedWithinBounds) {
  scenario(json::parse(R"({"models":[{"data":[{"model":"a","isDefault":true,"defaultReasoningEffort":"low",
    "supportedReasoningEfforts":[{"reasoningEffort":"low","description":"L"},{"reasoningEffort":"high","description":"H"}]}],"nextCursor":"c"},
    {"data":[{"model":"b"}],"nextCursor":"c"}]})"));
  // Ten calls, yet the log below shows a single initialize.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(codexModelChoicesFromListing(), (std::vector<std::string>{"codex-cli", "codex-cli/a", "codex-cli/b"}));
  auto lines = received();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const json& j) { return j.value("method", "") == "initialize"; }), 1);
  // The second page returns cursor "c" again. Following it would ask for the same page without
  // end, so listing stops after two requests and keeps both models.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const json& j) { return j.value("method", "") == "model/list"; }), 2);
  // Plain codex-cli takes its levels from the model marked isDefault, here "a". Labels come from
  // the descriptions.
  auto [levels, def] = codexLevelsFromListing("codex-cli");
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_TRUE(levels[0].isDefault);
  EXPECT_EQ(levels[1].label, "H");
  EXPECT_EQ(def, "low");
  EXPECT_TRUE(codexLevelsFromListing("codex-cli/b").first.empty());

  // The binary and home are unchanged, so without this reset the first listing would still be
  // served.
  resetCodexModelCacheForTesting();
  scenario(json::parse(R"({"models":[{"data":[{"model":"x"}],"nextCursor":"p1"},{"data":[],"nextCursor":"p2"},
    {"data":[],"nextCursor":"p3"},{"data":[],"nextCursor":"p4"},{"data":[],"nextCursor":"p5"},{"data":[],"nextCursor":"p6"},
    {"data":[],"nextCursor":"p7"},{"data":[],"nextCursor":"p8"},{"data":[],"nextCursor":"p9"},{"data":[],"nextCursor":"p10"},
    {"data":[],"nextCursor":"p11"}]})"));
  // No default model: "codex-cli" has no levels.
  EXPECT_TRUE(codexLevelsFromListing("codex-cli").first.empty());
  lines = received();
  // Eleven pages are on offer, each with a new cursor; the eleventh is not asked for.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const json& j) { return j.value("method", "") == "model/list"; }), 10);
}

// A new listing at once when any part of the key changes: where a link points, CODEX_HOME, the account.
TEST_F(CodexTurnTest, ModelListingCacheNoticesEachPartOfItsKey) {
  scenario(json::parse(R"({"models":[{"data":[{"model":"a"}],"nextCursor":""}]})"));
  namespace fs = std::filesystem;
  const std::string fake = kelto::testing::fakeProgramDir() + "/codex";
  const std::string copy = home_.file("codex-copy"), link = home_.file("codex");
  fs::copy_file(fake, copy);
  fs::permissions(copy, fs::perms::owner_all);
  fs::create_symlink(fake, link);
  env_.set("CODEX_CLI_PATH", link);
  // The log is not cleared within this test, so the count is cumulative and each change of the key
  // must raise it by exactly one.
  auto listings = [&] {
    auto lines = received();
    return std::count_if(lines.begin(), lines.end(), [](const json& j) { return j.value("method", "") == "initialize"; });
  };
  // The first call may start a listing; the second must find it in the cache, or the count would
  // rise by two.
  auto listTwice = [&] {
    EXPECT_EQ(codexModels().models.size(), 1u);
    EXPECT_EQ(codexModels().models.size(), 1u);
    return listings();
  };
  EXPECT_EQ(listTwice(), 1);
  // The configured path stays the same and the copy has the same content; only the link's target
  // differs.
  fs::remove(link);
  fs::create_symlink(copy, link);
  EXPECT_EQ(listTwice(), 2);
  env_.set("CODEX_HOME", home_.file("codex-home"));
  EXPECT_EQ(listTwice(), 3);
  // The generation file's directory may not exist yet, and writing the file is what changes this
  // part of the key.
  fs::create_directories(fs::path(cliGenerationPath("codex-cli")).parent_path());
  writeTestFile(cliGenerationPath("codex-cli"), "2");
  EXPECT_EQ(listTwice(), 4);

  // Links elsewhere than in last place, and relative ones, are followed the same way.
  for (const char* dir : {"a", "b", "bin"}) fs::create_directories(home_.file(dir));
  for (const char* dir : {"a", "b"}) fs::copy_file(fake, home_.file(std::string(dir) + "/codex"));
  // The target "a" is relative and resolves from the directory that holds the link.
  fs::create_directory_symlink("a", home_.file("current"));
  env_.set("CODEX_CLI_PATH", home_.file("current/codex"));
  EXPECT_EQ(listTwice(), 5);
  fs::remove(home_.file("current"));
  fs::create_directory_symlink("b", home_.file("current"));
  EXPECT_EQ(listTwice(), 6);
  // Now two links lie in the way: bin/codex leads to ../current/codex, and current leads to b.
  // Repointing current below must be noticed although bin/codex itself stays as it is.
  fs::create_symlink("../current/codex", home_.file("bin/codex"));
  env_.set("CODEX_CLI_PATH", home_.file("bin/./codex"));
  EXPECT_EQ(listTwice(), 7);
  fs::remove(home_.file("current"));
  fs::create_directory_symlink("a", home_.file("current"));
  EXPECT_EQ(listTwice(), 8);
}

// A message queued in "steer" mode is sent into the running turn, and Codex's reply decides the
// row's fate: delivered if it names this turn, back to waiting for the next turn if refused,
// uncertain if it names another turn.
TEST_F(CodexTurnTest, SteeringGoesThroughTurnSteer) {
  ASSERT_TRUE(ensureMessageQueue(*agentDB()));
  // state is compared with the start of "state|mode", so "pending|next" also checks that the mode
  // changed from steer to next.
  struct Case {
    const char* name;
    std::string reply;
    std::string state;
    bool injected;
    bool paused;
  } cases[] = {
      {"confirmed", R"({"result":{"turnId":"turn_1"}})", "delivered", true, false},
      {"refused", R"({"error":{"code":-32602,"message":"bad"}})", "pending|next", false, false},
      {"other turn", R"({"result":{"turnId":"turn_9"}})", "uncertain", false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh conversation and row for each case, so a queue paused by one cannot hold up another;
    // n is raised only after both names use it.
    const std::string key = "webui:steer" + std::to_string(n);
    const std::string row = "s" + std::to_string(n++);
    // wait_steer keeps the turn open until the steering request arrives; otherwise the turn could
    // complete first.
    scenario(json::parse(R"({"steer":)" + c.reply + R"(,"turn":[
      {"notify":"turn/started","params":{"threadId":"thr_1","turn":{"id":"turn_1"}}},
      {"wait_steer":true},
      {"notify":"item/agentMessage/delta","params":{"delta":"done"}},
      {"notify":"turn/completed","params":{"turn":{"id":"turn_1","status":"completed"}}}]})"));
    std::vector<SSEEvent> steerEvents;
    CLISteeringScope scope = withCLISteering(Context::background(), key, [&](SSEEvent ev) { steerEvents.push_back(ev); });
    ASSERT_TRUE(enqueueMessage(key, row, "also this", {}, "steer", "webui"));
    auto events = run(key, "hello", scope.ctx);
    scope.steering->close();
    json steer = request("turn/steer");
    ASSERT_TRUE(steer.is_object());
    // The turn id comes from turn/started, so the queued message cannot be sent before that
    // notification.
    EXPECT_EQ(steer["params"]["expectedTurnId"], "turn_1");
    EXPECT_EQ(steer["params"]["input"][0]["text"], "also this");
    // The turn completes whatever becomes of the steering message.
    EXPECT_EQ(events.back().status, "completed");
    const std::string state = rows("SELECT state || '|' || mode FROM chat_message_queue WHERE id=?", dbArgs(row)).at(0);
    EXPECT_TRUE(state.starts_with(c.state)) << state;
    const bool injected = std::any_of(steerEvents.begin(), steerEvents.end(),
                                      [](const SSEEvent& e) { return e.type == "inject" && e.status == "cli"; });
    EXPECT_EQ(injected, c.injected);
    // turn_9 is not turn_1, so it is unknown whether the text arrived. The queue is paused instead
    // of risking a second delivery.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM chat_queue_state WHERE session_key=? AND paused=1 AND reason='steering_unconfirmed'",
                   dbArgs(key)),
              std::vector<std::string>{c.paused ? "1" : "0"});
  }
}

// Cancelling must end Codex and also a process it started, and still give one interrupted done
// event.
TEST_F(CodexTurnTest, StoppingKillsCodexAndItsChildren) {
  const std::string pids = home_.file("pids");
  scenario(json{{"turn", json::array({json::parse(R"({"notify":"turn/started","params":{"threadId":"thr_1","turn":{"id":"turn_1"}}})"),
                                      json{{"background", pids}}, json{{"hang", true}}})}});
  auto [ctx, cancel] = withCancel(Context::background());
  std::vector<SSEEvent> events;
  // run() blocks while the fake hangs, so it needs its own thread. That thread fills events, which
  // is read only after join().
  std::thread turn([&, c = ctx] { events = run("webui:stop", "hello", c); });
  // The file can exist before its content does, hence the size check.
  ASSERT_TRUE(kelto::testing::eventually([&] { return std::filesystem::exists(pids) && std::filesystem::file_size(pids) > 0; }));
  cancel();
  turn.join();
  pid_t codex = 0, sleeper = 0;
  std::ifstream(pids) >> codex >> sleeper;
  // Processes may take a moment to disappear after the signal, so the check is repeated for up to
  // five seconds.
  EXPECT_TRUE(kelto::testing::eventually([&] { return kelto::testing::processGone(codex) && kelto::testing::processGone(sleeper); },
                                         std::chrono::seconds(5)));
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const SSEEvent& e) { return e.type == "done"; }), 1);
  EXPECT_EQ(events.back().status, "interrupted");
}

// Compaction needs a recorded thread: before any turn it is refused, afterwards it resumes that
// thread and asks Codex to compact it.
TEST_F(CodexTurnTest, NativeCompaction) {
  EXPECT_EQ(compactCodexSession(Context::background(), "webui:c").error().text(),
            "No Codex CLI context to compact in this conversation");
  scenario(json::object());
  (void)run("webui:c");
  // Starts from figures unlike those in the cases, so that the stored usage visibly changes.
  rememberTurnUsage("webui:c", 5000, 10);
  struct Case {
    const char* name;
    std::int64_t input;
    std::pair<std::int64_t, std::int64_t> stored;
  } cases[] = {{"tokens", 800, {800, 5}}, {"zero", 0, {0, 0}}};
  // In the "zero" case both counts are 0 and must overwrite the stored usage; treating 0 as "not
  // reported" would leave the old numbers in place.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scenario(json{{"compact", json::parse(R"([
      {"notify":"item/completed","params":{"item":{"id":"k","type":"contextCompaction"}}},
      {"notify":"thread/tokenUsage/updated","params":{"tokenUsage":{"last":{"inputTokens":)" + std::to_string(c.input) +
                                          R"(,"outputTokens":)" + std::to_string(c.input == 0 ? 0 : 5) + R"(},"modelContextWindow":258400}}},
      {"notify":"turn/completed","params":{"turn":{"id":"t","status":"completed"}}}])")}});
    Result<CompactionResult> r = compactCodexSession(Context::background(), "webui:c");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->native);
    EXPECT_EQ(r->afterTokens, c.input);
    // The user's row and the saved answer; compacting neither removes nor adds local messages.
    EXPECT_EQ(r->kept, 2);
    EXPECT_EQ(r->summary, "Codex compacted its native context. Local messages are unchanged.");
    EXPECT_EQ(loadTurnUsage("webui:c"), c.stored);
    EXPECT_EQ(lastTurnUsage("webui:c"), c.stored);
    EXPECT_EQ(request("thread/resume")["params"]["threadId"], "thr_1");
    // Exact equality: the thread id is the only parameter.
    EXPECT_EQ(request("thread/compact/start")["params"], json({{"threadId", "thr_1"}}));
  }
}

}  // namespace
}  // namespace kelto
