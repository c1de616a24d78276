// One Claude Code run against the fake CLI: command line, hooks, failures, background tasks, stop.
#include "cli_turns/claude_stream.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli_engines/claude_code.hpp"
#include "support/eventually.hpp"
#include "support/fake_programs.hpp"
#include "support/process_gone.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using kelto::testing::eventually;
using kelto::testing::processGone;
using kelto::testing::ScopedEnv;
using kelto::testing::TempDir;
using kelto::testing::writeTestFile;

// What the hooks saw, as "hook:args" lines.
struct Recorder {
  std::vector<std::string> calls;
  std::vector<ClaudeResponse> done;
  ClaudeCodeCallbacks hooks(bool responses = false) {
    ClaudeCodeCallbacks h;
    h.onSessionInit = [this](const std::string& id, const std::string& m) { calls.push_back("init:" + id + ":" + m); };
    h.onText = [this](const std::string& t) { calls.push_back("text:" + t); };
    h.onToolUse = [this](const std::string& n, const std::string& id) { calls.push_back("tool:" + n + ":" + id); };
    h.onToolResultStatus = [this](const std::string& id, const std::string& t, const std::string& s) {
      calls.push_back("result:" + id + ":" + t + ":" + s);
    };
    h.onReasoning = [this](const std::string& t) { calls.push_back("reasoning:" + t); };
    h.onError = [this](const std::string& m) { calls.push_back("error:" + m); };
    h.onDone = [this](const ClaudeResponse& r) { done.push_back(r); };
    if (responses) {
      h.onResponseStart = [this] { calls.push_back("start"); };
      h.onResponse = [this](const ClaudeResponse& r) {
        calls.push_back("response:" + r.text);
        return true;
      };
      h.onBackgroundWait = [this] { calls.push_back("background"); };
    }
    return h;
  }
};

class ClaudeStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path())
        .set("XDG_DATA_HOME", home_.file("data"))
        .set("CLAUDE_CLI_PATH", kelto::testing::fakeProgramDir() + "/claude")
        .set("FAKE_LOG", home_.file("fake.log"))
        .unset("FAKE_SCENARIO");
  }
  void scenario(const json& steps) {
    writeTestFile(home_.file("scenario.json"), dumpJSON(steps));
    env_.set("FAKE_SCENARIO", home_.file("scenario.json"));
  }
  // The fake's log entries of one kind.
  std::vector<json> logged(const std::string& kind) {
    std::vector<json> out;
    auto text = readFile(home_.file("fake.log"));
    if (!text) return out;
    for (const std::string& line : split(*text, "\n")) {
      if (line.empty()) continue;
      json j = json::parse(line);
      if (j.contains(kind)) out.push_back(j[kind]);
    }
    return out;
  }
  ClaudeRunRequest request() {
    ClaudeRunRequest r;
    r.prompt = "hi there";
    r.sessionID = "11111111-2222-4333-8444-555555555555";
    r.agentTools = false;
    return r;
  }

  TempDir home_;
  ScopedEnv env_;
  Recorder rec_;
};

TEST_F(ClaudeStreamTest, OneRunCommandLineEnvironmentAndHooks) {
  ClaudeRunRequest req = request();
  req.model = "claudecli";
  req.systemPromptFile = "/tmp/p.md";
  runClaudeCodeStream(Context::background(), req, rec_.hooks());

  ASSERT_EQ(logged("argv").size(), 1u);
  EXPECT_EQ(logged("argv")[0], json({"-p", "--output-format", "stream-json", "--include-partial-messages", "--verbose",
                                     "--permission-mode", "bypassPermissions", "--disallowedTools", "AskUserQuestion",
                                     "--session-id", req.sessionID, "--append-system-prompt-file", "/tmp/p.md"}));
  EXPECT_EQ(logged("cwd")[0], home_.path());
  EXPECT_EQ(logged("TERM")[0], "dumb");
  EXPECT_TRUE(logged("PATH")[0].get<std::string>().starts_with(kelto::testing::fakeProgramDir() + ":"));
  EXPECT_EQ(logged("stdin")[0], "hi there");
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"init:" + req.sessionID + ":fake-model", "text:Hello from fake claude"}));
  ASSERT_EQ(rec_.done.size(), 1u);
  EXPECT_EQ(rec_.done[0].text, "Hello from fake claude");
  EXPECT_EQ(rec_.done[0].inputTokens, 17);  // input plus both cache counts
  EXPECT_EQ(rec_.done[0].outputTokens, 5);
  EXPECT_DOUBLE_EQ(rec_.done[0].costUSD, 0.01);
  EXPECT_FALSE(rec_.done[0].failed);
}

TEST_F(ClaudeStreamTest, SessionPermissionAndModelArguments) {
  // A session with a file resumes; the gate keeps the CLI to the agent's tools; an empty id gets a
  // fresh one rather than --continue.
  ASSERT_TRUE(makeDirs(claudeSessionDir(), 0700));
  writeTestFile(claudeSessionDir() + "/" + request().sessionID + ".jsonl", "");
  ClaudeRunRequest req = request();
  req.permission = ClaudePermission::kToolsOnly;
  req.model = "claudecli/claude-opus-4";
  runClaudeCodeStream(Context::background(), req, rec_.hooks());
  req.sessionID = "";
  runClaudeCodeStream(Context::background(), req, rec_.hooks());

  auto argv = logged("argv");
  ASSERT_EQ(argv.size(), 2u);
  const json gated = {"-p", "--output-format", "stream-json", "--include-partial-messages", "--verbose",
                      "--permission-mode", "dontAsk", "--allowedTools", "mcp__kelto", "--disallowedTools",
                      "AskUserQuestion", "--resume", request().sessionID, "--model", "opus"};
  EXPECT_EQ(argv[0], gated);
  EXPECT_EQ(argv[1][11], "--session-id");
  EXPECT_TRUE(parseUUID(argv[1][12].get<std::string>()));
  for (const auto& a : argv) EXPECT_EQ(dumpJSON(a).find("bypass"), std::string::npos);
  for (const auto& a : argv) EXPECT_EQ(dumpJSON(a).find("--continue"), std::string::npos);
}

TEST_F(ClaudeStreamTest, OutputLinesAreDispatchedAndBadOnesSkipped) {
  scenario(json::parse(R"([
    {"out": ""}, {"out": "not json"}, {"out": "[1,2]"}, {"out": {"type": "mystery"}},
    {"out": {"type":"system","subtype":"init","session_id":"s","model":"m"}},
    {"out": {"type":"assistant","message":{"content":[{"type":"text","text":"Let me look. "},
             {"type":"tool_use","id":"toolu_1","name":"Bash","input":{}}]},"parent_tool_use_id":null}},
    {"out": {"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"toolu_1",
             "content":[{"type":"text","text":"ok"}],"is_error":true}]}}},
    {"out": {"type":"assistant","message":{"content":[{"type":"text","text":"plain"}]}}},
    {"out": {"type":"result","is_error":false,"result":"final","total_cost_usd":"lots","usage":{"input_tokens":"x"}}}
  ])"));
  runClaudeCodeStream(Context::background(), request(), rec_.hooks());
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"init:s:m", "tool:Bash:toolu_1", "reasoning:Let me look. ",
                                                  "result:toolu_1:ok\n:failed"}));
  ASSERT_EQ(rec_.done.size(), 1u);
  EXPECT_EQ(rec_.done[0].text, "final");
  EXPECT_EQ(rec_.done[0].toolCalls, 1);
  EXPECT_EQ(rec_.done[0].toolResults, 1);
  EXPECT_EQ(rec_.done[0].costUSD, 0);
  EXPECT_EQ(rec_.done[0].inputTokens, 0);
}

TEST_F(ClaudeStreamTest, FailuresReachOnErrorOnce) {
  struct Case {
    const char* name;
    json steps;
    std::string error;
    bool failed;
  } cases[] = {
      {"error result", json::parse(R"([{"result":{"is_error":true,"result":""}}])"),
       "claude CLI returned is_error=true with no message", false},
      {"stderr and exit", json::parse(R"([{"stderr":"--dangerously-skip-permissions cannot be used with root/sudo privileges\n"},{"exit":1}])"),
       "Claude CLI failed (exit status 1): --dangerously-skip-permissions cannot be used with root/sudo privileges", true},
      {"no result", json::parse(R"([{"stderr":"\u001b[31mbad\u0007 login\n"}])"), "Claude CLI failed (no result): [31mbad  login",
       true},
      {"oversized line", json::parse(R"([{"oversized": 17000000}])"), "Claude CLI failed (signal: killed)", true},
  };
  for (const auto& tc : cases) {
    rec_ = {};
    scenario(tc.steps);
    runClaudeCodeStream(Context::background(), request(), rec_.hooks());
    std::vector<std::string> errors;
    for (const auto& c : rec_.calls) {
      if (c.starts_with("error:")) errors.push_back(c.substr(6));
    }
    EXPECT_EQ(errors, std::vector<std::string>{tc.error}) << tc.name;
    ASSERT_EQ(rec_.done.size(), 1u) << tc.name;
    EXPECT_EQ(rec_.done[0].failed, tc.failed) << tc.name;
  }

  // Start failures report and never call onDone.
  rec_ = {};
  env_.set("CLAUDE_CLI_PATH", home_.path());
  runClaudeCodeStream(Context::background(), request(), rec_.hooks());
  EXPECT_EQ(rec_.calls, std::vector<std::string>{"error:" + std::string(kClaudeNotFound)});
  EXPECT_TRUE(rec_.done.empty());
}

TEST_F(ClaudeStreamTest, IdInUseIsTriedOnceMoreAsAResumeOrUnderAFreshId) {
  // A CLI that says so every time, on its output rather than standard error: one more run, then the failure.
  const std::string id = request().sessionID;
  scenario(json::array({json{{"out", "Error: Session ID " + id + " is already in use."}}, json{{"exit", 1}}}));
  for (bool resume : {true, false}) {
    rec_ = {};
    writeTestFile(home_.file("fake.log"), "");
    ClaudeRunRequest req = request();
    req.resume = resume;
    runClaudeCodeStream(Context::background(), req, rec_.hooks());
    auto argv = logged("argv");
    ASSERT_EQ(argv.size(), 2u) << resume;
    EXPECT_EQ(argv[0][9], "--session-id") << resume;
    EXPECT_EQ(argv[0][10], id) << resume;
    EXPECT_EQ(argv[1][9], resume ? "--resume" : "--session-id") << resume;
    const std::string second = argv[1][10];
    EXPECT_EQ(second == id, resume) << second;
    EXPECT_EQ(rec_.calls, std::vector<std::string>{"error:Claude CLI failed (exit status 1)"}) << resume;
    ASSERT_EQ(rec_.done.size(), 1u) << resume;
    EXPECT_TRUE(rec_.done[0].failed);
    EXPECT_EQ(rec_.done[0].sessionID, second);
  }
}

TEST_F(ClaudeStreamTest, CancellingKillsTheWholeGroup) {
  const std::string pidFile = home_.file("bg.pid");
  scenario(json::array({json{{"background", pidFile}}, json{{"text", "partial"}}, json{{"sleep", 300}}}));
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread run([&, c = ctx] { runClaudeCodeStream(c, request(), rec_.hooks()); });
  ASSERT_TRUE(eventually([&] { return fileExists(pidFile) && readFile(pidFile)->size() > 0; }));
  const pid_t bg = static_cast<pid_t>(*parseInt(*readFile(pidFile)));
  cancel();
  run.join();
  EXPECT_TRUE(eventually([&] { return processGone(bg); }, 5s));
  ASSERT_EQ(rec_.done.size(), 1u);
  EXPECT_FALSE(rec_.done[0].failed);  // a stop is no CLI failure
}

TEST(ClaudeBackgroundTasks, BashResultsTaskEventsAndTheList) {
  ClaudeBackgroundTasks t;
  auto j = [](const char* s) { return json::parse(s); };
  t.observe(j(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"tu1","name":"Bash"},
                  {"type":"tool_use","id":"tu2","name":"Read"}]}})"));
  t.observe(j(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu1",
                  "content":"Command running in background with ID: b7x_2"},{"type":"tool_result","tool_use_id":"tu2",
                  "content":"Command running in background with ID: zz"}]}})"));
  EXPECT_EQ(t.running(), std::set<std::string>{"b7x_2"});
  t.observe(j(R"({"type":"system","subtype":"task_started","task_id":"fg","is_backgrounded":false})"));
  t.observe(j(R"({"type":"system","subtype":"task_started","task_id":"b1"})"));
  EXPECT_EQ(t.running(), (std::set<std::string>{"b1", "b7x_2"}));
  t.observe(j(R"({"type":"system","subtype":"task_updated","task_id":"b7x_2","patch":{"status":"killed"}})"));
  t.observe(j(R"({"type":"system","subtype":"task_notification","task_id":"b1","status":"running"})"));
  EXPECT_EQ(t.running(), std::set<std::string>{"b1"});

  // Once a list arrives only lists count.
  t.observe(j(R"({"type":"system","subtype":"background_tasks_changed","tasks":[{"task_id":"b9"},{"task_id":""}]})"));
  t.observe(j(R"({"type":"system","subtype":"task_started","task_id":"b10"})"));
  t.observe(j(R"({"type":"system","subtype":"task_notification","task_id":"b9","status":"completed"})"));
  EXPECT_EQ(t.running(), std::set<std::string>{"b9"});
  t.observe(j(R"({"type":"system","subtype":"background_tasks_changed","tasks":[]})"));
  EXPECT_FALSE(t.anyRunning());
}

TEST(ClaudeFailureText, TrimsCleansAndCuts) {
  EXPECT_EQ(claudeFailureText("exit status 2", "  boom\n"), "Claude CLI failed (exit status 2): boom");
  EXPECT_EQ(claudeFailureText("exit status 2", ""), "Claude CLI failed (exit status 2)");
  std::string longTail(600, 'e');
  EXPECT_EQ(claudeFailureText("exit status 1", longTail), "Claude CLI failed (exit status 1): " + std::string(500, 'e') + "…");
}

}  // namespace
}  // namespace kelto
