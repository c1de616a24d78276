// Subagents of a managed agent against a fake manager and the fake model: what a spawn sends and
// refuses, the blocking wait and its ends, the child loop's rounds and failures, the report, and
// the check and list reads.
#include "subagents/manager_subagents.hpp"

#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "fakes/anthropic_dialect.hpp"
#include "fakes/operations_dialect.hpp"
#include "models/anthropic_client.hpp"
#include "models/plimbo_session.hpp"
#include "session/tests/session_db_fixture.hpp"
#include "support/scoped_env.hpp"

namespace kelto::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;
using manager::FakeOperations;

constexpr const char* kMgrParent = "webui:p";
constexpr const char* kMgrGatewayToken = "gw-secret-token-77";

Json mgrToolUseAnswer(std::vector<std::pair<std::string, Json>> calls) {
  Json content = Json::array();
  for (auto& [id, input] : calls) {
    content.push_back({{"type", "tool_use"}, {"id", id}, {"name", "echo_bytes"}, {"input", input}});
  }
  Json m = anthropic::messageJSON("", "tool_use");
  m["content"] = content;
  return m;
}

class ManagerSubagentsTest : public SessionDBTest {
 protected:
  void SetUp() override {
    SessionDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(ensurePlimboSessionSchema(*agentDB()));
    ASSERT_NO_FATAL_FAILURE(prepareHistoryReaderTables());
    auto server = FakeModelServer::create();
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    ops_ = std::make_unique<FakeOperations>(*server_, kMgrGatewayToken);
    env_.set(std::string(kAnthropicBaseURLEnv), server_->baseURL());
    modelAnswers({anthropic::messageResponse(anthropic::messageJSON("child answer"))});

    Config c = *config();
    c.standalone = false;
    c.managerHost = server_->baseURL() + "/";
    c.gatewayToken = kMgrGatewayToken;
    c.anthropicKey = "sk-ant-test";
    c.anthropicModel = "claude-test";
    c.maxTokens = 1024;
    c.provider = "";
    publishConfig(c);
    setSubagentPollIntervalForTesting(std::chrono::milliseconds(20));
    installHooks({});
  }

  void TearDown() override {
    joinChildren();
    setManagerSubagentHooks({});
    setSubagentPollIntervalForTesting({});
    if (server_) server_->stop();
    SessionDBTest::TearDown();
  }

  // Children run on threads the test joins, so none outlives the database.
  void installHooks(ManagerSubagentHooks hooks) {
    hooks.startTask = [this](std::string, std::function<void(const Context&)> run) {
      std::lock_guard lk(mu_);
      children_.emplace_back([run = std::move(run)] { run(Context::background()); });
    };
    if (!hooks.executeTool) {
      hooks.executeTool = [](const Context&, std::string_view, std::string_view input) -> Result<std::string> {
        auto j = parseJSON(input);
        if (!j) return fail(j.error());
        if (j->contains("fail")) return fail("tool broke");
        return std::string(j->value("n", 0), 'a');
      };
    }
    setManagerSubagentHooks(std::move(hooks));
  }

  void joinChildren() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      threads.swap(children_);
    }
    for (auto& t : threads) t.join();
  }

  void modelAnswers(std::vector<ScriptedResponse> answers) {
    server_->route("POST", "/v1/messages", std::move(answers));
  }

  void setConfig(const std::function<void(Config&)>& edit) {
    Config c = *config();
    edit(c);
    publishConfig(c);
  }

  Result<std::string> spawn(const Json& input, const std::string& parent = kMgrParent) {
    return executeSpawnSubagent(Context::background(), dumpJSON(input), parent);
  }

  std::unique_ptr<FakeModelServer> server_;
  std::unique_ptr<FakeOperations> ops_;
  ScopedEnv env_;
  std::mutex mu_;
  std::vector<std::thread> children_;
};

TEST_F(ManagerSubagentsTest, ASpawnRegistersTheChildWhoseRunReportsItsAnswer) {
  auto out = spawn({{"title", " T "}, {"instruction", "I\n"}});
  ASSERT_TRUE(out) << out.error().text();
  const Json reply = Json::parse(*out);
  EXPECT_EQ(reply["status"], "running");
  EXPECT_EQ(reply["task_id"], 41);
  EXPECT_EQ(reply["subtask_id"], 410);
  EXPECT_EQ(reply["deadline_at"], "2026-12-17T23:00:00Z");

  auto spawns = ops_->spawns();
  ASSERT_EQ(spawns.size(), 1u);
  EXPECT_EQ(spawns[0].header("Authorization"), std::string("Bearer ") + kMgrGatewayToken);
  EXPECT_EQ(spawns[0].header("Content-Type"), "application/json");
  EXPECT_EQ(spawns[0].body, R"({"title":"T","instruction":"I","description":"","timeout_minutes":30})");

  auto report = ops_->waitReport(std::chrono::seconds(10));
  ASSERT_TRUE(report);
  joinChildren();
  EXPECT_EQ(report->path, "/api/operations/41/subtasks/410/report");
  EXPECT_EQ(report->header("Authorization"), "Bearer " + FakeOperations::callbackToken(41));
  EXPECT_EQ(report->body, R"({"status":"completed","result":"child answer","error":""})");

  EXPECT_EQ(rows("SELECT role FROM conversations WHERE session_key='subagent:task-41' ORDER BY id"),
            (std::vector<std::string>{"user", "assistant"}));
  EXPECT_FALSE(getSessionPrefs("subagent:task-41").followupSuggestions);
  // The child's request: its own system text, the stored instruction, no streaming.
  const Json sent = server_->requests("POST", "/v1/messages").at(0).json();
  EXPECT_THAT(sent["system"].dump(), HasSubstr(R"(one focused task: \"T\".)"));
  EXPECT_EQ(sent["messages"].at(0)["content"], "I");
  EXPECT_FALSE(subagentTaskInFlight(41));
}

TEST_F(ManagerSubagentsTest, TimeoutMinutesIsSentWithinOneTo240) {
  const std::vector<std::pair<Json, int>> cases = {
      {nullptr, 30}, {0, 30}, {-4, 30}, {1, 1}, {240, 240}, {241, 240}, {500, 240},
  };
  for (const auto& [given, sent] : cases) {
    SCOPED_TRACE(given.dump());
    server_->clearRequests();
    Json input = {{"title", "T"}, {"instruction", "I"}};
    if (!given.is_null()) input["timeout_minutes"] = given;
    ASSERT_TRUE(spawn(input));
    ASSERT_EQ(ops_->spawns().size(), 1u);
    EXPECT_EQ(ops_->spawns()[0].json()["timeout_minutes"], sent);
    joinChildren();
  }
}

TEST_F(ManagerSubagentsTest, RefusalsBeforeRegistrationSendNothing) {
  const std::string missing = "subagent tools require manager_host + gateway_token (agent has not completed checkin)";
  const std::string badHost = "manager_host is not a valid manager address";
  struct Case {
    std::string parent;
    Json input;
    std::function<void(Config&)> edit;
    std::string want;
  };
  const Json ok = {{"title", "T"}, {"instruction", "I"}};
  const std::vector<Case> cases = {
      {"subagent:task-9", ok, {}, "spawn_subagent is not allowed inside a subagent session (no nesting)"},
      {"subagent:", ok, {}, "spawn_subagent is not allowed inside a subagent session (no nesting)"},
      {kMgrParent, ok, [](Config& c) { c.managerHost.clear(); }, missing},
      {kMgrParent, ok, [](Config& c) { c.gatewayToken.clear(); }, missing},
      {kMgrParent, ok, [](Config& c) { c.managerHost = " / "; }, badHost},
      {kMgrParent, ok, [](Config& c) { c.managerHost = "https://"; }, badHost},
      {kMgrParent, ok, [](Config& c) { c.managerHost = "mgr.example:x1"; }, badHost},
      {kMgrParent, ok, [](Config& c) { c.managerHost = "mgr host"; }, badHost},
      {kMgrParent, {{"title", 5}, {"instruction", "I"}}, {}, "invalid params: json: cannot unmarshal"},
      {kMgrParent, {{"title", "T"}, {"instruction", "I"}, {"model", 12}}, {}, "invalid params: "},
      {kMgrParent, Json::array(), {}, "invalid params: "},
      {kMgrParent, {{"title", "  "}, {"instruction", "I"}}, {}, "title and instruction are required"},
      {kMgrParent, {{"title", "T"}}, {}, "title and instruction are required"},
  };
  const Config saved = *config();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parent + " " + c.input.dump());
    if (c.edit) setConfig(c.edit);
    auto r = spawn(c.input, c.parent);
    publishConfig(saved);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().substr(0, c.want.size()), c.want);
  }
  EXPECT_TRUE(ops_->spawns().empty());

  // A key of exactly "subagent" is an ordinary parent; the context is not read.
  EXPECT_TRUE(spawn({{"title", "T"}, {"instruction", "I"}, {"context", "all"}}, "subagent"));
}

TEST_F(ManagerSubagentsTest, ACodingCLIModelIsRefusedBeforeRegistration) {
  installHooks({.cliEngine = [](std::string_view model) { return model == "claude-test" ? "claude" : ""; }});
  auto r = spawn({{"title", "T"}, {"instruction", "I"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Manager operations-based subagents support API models only; local CLI subagents require standalone mode");
  EXPECT_TRUE(ops_->spawns().empty());
}

TEST_F(ManagerSubagentsTest, ManagerAnswersOtherThan200And201AreRefusedWithoutTheTokens) {
  ops_->spawnStatus(201);
  EXPECT_TRUE(spawn({{"title", "T"}, {"instruction", "I"}}));
  joinChildren();

  ops_->spawnStatus(202);
  ops_->spawnBody(R"({"queued":true})");
  auto r = spawn({{"title", "T"}, {"instruction", "I"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), R"(manager rejected spawn (202): {"queued":true})");

  ops_->spawnStatus(500);
  ops_->spawnBody(std::string("bad token Bearer ") + kMgrGatewayToken);
  r = spawn({{"title", "T"}, {"instruction", "I"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "manager rejected spawn (500): bad token Bearer [REDACTED]");

  ops_->spawnStatus(200);
  ops_->spawnBody("not json");
  r = spawn({{"title", "T"}, {"instruction", "I"}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), ::testing::StartsWith("decode response: "));
  // None of the refused registrations started a child.
  EXPECT_EQ(ops_->reports().size(), 1u);
}

TEST_F(ManagerSubagentsTest, ABlockingSpawnEndsAtTheSubtasksTerminalStatus) {
  struct Case {
    std::vector<std::string> statuses;
    bool ok;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"pending", "running", "completed"}, true, "Subagent task #{} completed.\n\nthe result"},
      {{"running", "failed"}, false, "subagent task #{} failed: the error"},
      {{"cancelled"}, false, "subagent task #{} ended with status cancelled"},
      {{"running", "timeout"}, false, "subagent task #{} ended with status timeout"},
  };
  std::int64_t task = 41;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ops_->statuses(c.statuses, "the result", "the error");
    auto r = spawn({{"title", "T"}, {"instruction", "I"}, {"blocking", true}});
    const std::string want = fmt::format(fmt::runtime(c.want), task++);
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(r ? *r : r.error().text(), want);
    joinChildren();
  }
}

TEST_F(ManagerSubagentsTest, StoppingTheParentTurnEndsABlockingWaitAtOnce) {
  setSubagentPollIntervalForTesting(std::chrono::seconds(3));
  CancelableContext turn = withCancel(Context::background());
  std::thread stop([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    turn.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = executeSpawnSubagent(turn.ctx, R"({"title":"T","instruction":"I","blocking":true})", kMgrParent);
  const auto took = std::chrono::steady_clock::now() - start;
  stop.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errCanceled())) << r.error().text();
  EXPECT_LT(took, std::chrono::seconds(2));
  // The child goes on and reports as it would.
  auto report = ops_->waitReport(std::chrono::seconds(10));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->json()["status"], "completed");
}

TEST_F(ManagerSubagentsTest, StatusReadsFindTheSubtaskOrSayWhy) {
  ops_->statuses({"running"}, "r", "e");
  auto st = fetchSubagentStatus(41, 410);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->status, "running");
  EXPECT_EQ(st->resultText, "r");
  EXPECT_EQ(st->errorText, "e");
  st = fetchSubagentStatus(41, 7);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "subtask 7 not found in response");
  ops_->statusAnswer(503, "busy");
  st = fetchSubagentStatus(41, 410);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "status 503: busy");
  EXPECT_EQ(ops_->statusReads().back().header("Authorization"), std::string("Bearer ") + kMgrGatewayToken);
}

TEST_F(ManagerSubagentsTest, ToolResultsAreCutPast200000Bytes) {
  modelAnswers({anthropic::messageResponse(mgrToolUseAnswer({{"t1", {{"n", 200000}}}, {"t2", {{"n", 200001}}},
                                                          {"t3", {{"fail", true}}}})),
                anthropic::messageResponse(anthropic::messageJSON("done"))});
  auto r = runSubagentLoopBlocking(Context::background(), "subagent:task-5", "T");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "done");
  auto stored = rows("SELECT content FROM conversations WHERE session_key='subagent:task-5' AND role='user'");
  ASSERT_EQ(stored.size(), 1u);
  const Json results = Json::parse(stored[0]);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["tool_use_id"], "t1");
  EXPECT_EQ(results[0]["content"], std::string(200000, 'a'));
  EXPECT_EQ(results[1]["content"], std::string(200000, 'a') + "\n...(truncated)");
  EXPECT_EQ(results[2]["content"], "Error: tool broke");
  EXPECT_FALSE(results[2].contains("is_error"));
  // The second call carries the round: the assistant's calls, then their results.
  const Json second = server_->requests("POST", "/v1/messages").at(1).json();
  const Json& msgs = second["messages"];
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[msgs.size() - 2]["role"], "assistant");
  EXPECT_EQ(msgs.back()["content"][1]["content"].get<std::string>().size(), 200000 + 15);
}

TEST_F(ManagerSubagentsTest, ChildRunsThatFailReportFailedWithTheReason) {
  Json thinking = anthropic::messageJSON("");
  thinking["content"] = Json::array({{{"type", "thinking"}, {"thinking", "hmm"}, {"signature", "s"}}});
  const ScriptedResponse refused = anthropic::errorResponse(400, "invalid_request_error", "prompt is too long");
  struct Case {
    std::vector<ScriptedResponse> answers;
    std::string want;
    int recoveries;
  };
  const std::vector<Case> cases = {
      {{anthropic::messageResponse(thinking)}, "subagent hit iteration cap without producing a final text", 0},
      {{refused, anthropic::messageResponse(anthropic::messageJSON("ok"))}, "", 1},
      {{refused, refused}, "model call at iter=0: ", 1},
  };
  std::int64_t task = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    int recoveries = 0;
    installHooks({.recoverContext = [&](const Context&, const std::string&, std::string_view, bool* retried)
                      -> std::optional<std::vector<Message>> {
      ++recoveries;
      *retried = true;
      return std::vector<Message>{Message{.role = "user", .content = std::string("summary")}};
    }});
    modelAnswers(c.answers);
    server_->clearRequests();
    runSubagentTask(Context::background(), task, task * 10, "cb-tok-123456", "I", "T", fmt::format("subagent:task-{}", task));
    const auto reports = ops_->reports();
    ASSERT_EQ(reports.size(), 1u);
    const Json body = reports[0].json();
    EXPECT_EQ(recoveries, c.recoveries);
    if (c.want.empty()) {
      EXPECT_EQ(body["status"], "completed");
      EXPECT_EQ(body["result"], "ok");
    } else {
      EXPECT_EQ(body["status"], "failed");
      EXPECT_THAT(body["error"].get<std::string>(), ::testing::StartsWith(c.want));
      EXPECT_EQ(body["result"], "");
    }
    ++task;
  }
}

TEST_F(ManagerSubagentsTest, ASecondRunOfTheSameTaskIsSkippedAndStandaloneSendsNoReport) {
  ScriptedResponse slow = anthropic::messageResponse(anthropic::messageJSON("slow"));
  slow.headDelay = std::chrono::milliseconds(400);
  modelAnswers({slow});
  std::thread first([] { runSubagentTask(Context::background(), 7, 70, "cb-7", "I", "T", "subagent:task-7"); });
  while (!subagentTaskInFlight(7)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  runSubagentTask(Context::background(), 7, 70, "cb-7", "I", "T", "subagent:task-7");
  first.join();
  EXPECT_EQ(ops_->reports().size(), 1u);
  EXPECT_EQ(server_->requests("POST", "/v1/messages").size(), 1u);

  setConfig([](Config& c) { c.standalone = true; });
  reportSubagentResult(7, 70, "cb-7", "completed", "x", "");
  EXPECT_EQ(ops_->reports().size(), 1u);
}

TEST_F(ManagerSubagentsTest, CheckAndListPassTheManagersAnswerOn) {
  ops_->statuses({"running"});
  auto checked = executeCheckSubagent(R"({"task_id":41})");
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_THAT(*checked, HasSubstr(R"("status":"running")"));

  struct Case {
    std::string input;
    std::string query;
  };
  for (const Case& c : std::vector<Case>{{"{}", "status=open"},
                                         {R"({"status":5})", "status=open"},
                                         {"not json", "status=open"},
                                         {R"({"status":"all"})", "status=all"},
                                         {R"({"status":"a b&c"})", "status=a+b%26c"}}) {
    SCOPED_TRACE(c.input);
    server_->clearRequests();
    auto listed = executeListSubagents(c.input);
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(ops_->lists().size(), 1u);
    EXPECT_EQ(ops_->lists()[0].rawQuery, c.query);
  }

  for (const auto& [input, want] : std::vector<std::pair<std::string, std::string>>{
           {"{}", "task_id is required"},
           {R"({"task_id":-1})", "task_id is required"},
           {R"({"task_id":"x"})", "invalid params: "},
           {"[", "invalid params: "}}) {
    SCOPED_TRACE(input);
    auto r = executeCheckSubagent(input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().substr(0, want.size()), want);
  }

  ops_->statusAnswer(404, std::string("no task for ") + kMgrGatewayToken);
  auto r = executeCheckSubagent(R"({"task_id":41})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "manager error (404): no task for [REDACTED]");

  setConfig([](Config& c) { c.gatewayToken.clear(); });
  for (auto* run : {&executeCheckSubagent, &executeListSubagents}) {
    auto refused = (*run)(R"({"task_id":41})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "subagent tools require manager_host + gateway_token");
  }
}

TEST_F(ManagerSubagentsTest, ANetworkFailureNamesNoToken) {
  setConfig([](Config& c) { c.managerHost = "127.0.0.1:1"; });
  auto r = spawn({{"title", "T"}, {"instruction", "I"}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), ::testing::StartsWith("manager API error: "));
  EXPECT_THAT(r.error().text(), Not(HasSubstr(kMgrGatewayToken)));
}

}  // namespace
}  // namespace kelto::testing
