// Tool calls of a turn through /chat: the events, the stored step and audit row, the result the
// model gets back, the tool gate's refusals, the permission gate holding a call until the user
// approves it for one turn, and a Stop during a call.
#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "tool_agent.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class ToolCallsTest : public ToolAgentTest {};

TEST_F(ToolCallsTest, ACallRunsIsRecordedAndGoesBackToTheModel) {
  script({calls({{"c1", "execution_history", "{}"}}), answer("all done")});
  const auto events = frames(chat("look", "s1"));

  const auto uses = ofType(events, "tool_use");
  const auto results = ofType(events, "tool_result");
  ASSERT_EQ(uses.size(), 1u) << lastDone(events);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(uses[0]["tool"], "execution_history");
  EXPECT_EQ(uses[0]["tool_id"], "c1");
  EXPECT_EQ(results[0]["status"], "succeeded");
  const std::string content = results[0].value("content", "");
  EXPECT_TRUE(content.starts_with("[tool-execution status=succeeded]\n[execution_id=1]\n")) << content;
  EXPECT_NE(content.find("No retained execution steps in this conversation."), std::string::npos) << content;
  EXPECT_EQ(toolResult("c1"), content);
  EXPECT_NE(lastDone(events).find("all done"), std::string::npos);

  EXPECT_EQ(sql("SELECT tool_name,status FROM conversation_tool_steps"), "execution_history|succeeded\n");
  EXPECT_EQ(sql("SELECT status,length(input_sha256),length(result_sha256),finished_at IS NOT NULL,"
                "length(turn_id),tool_id FROM tool_execution_audit"),
            "succeeded|64|64|1|32|c1\n");
}

TEST_F(ToolCallsTest, RefusalsOfTheToolGateAreFailedResults) {
  script({calls({{"c1", "Shell", "{}"}}), answer("noted")});
  const std::string firstBody = chat("try", "s1");
  auto results = ofType(frames(firstBody), "tool_result");
  ASSERT_EQ(results.size(), 1u) << firstBody;
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["status"], "failed");
  EXPECT_TRUE(results[0].value("content", "").ends_with("Error: unknown tool: Shell")) << results[0];

  sql("UPDATE permissions SET allowed=0 WHERE tool_name='shell'");
  script({calls({{"c2", "shell", R"({"command":"echo hi"})"}}), answer("noted")});
  results = ofType(frames(chat("again", "s1")), "tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["status"], "failed");
  EXPECT_TRUE(results[0].value("content", "").ends_with("Error: tool \"shell\" is not allowed"))
      << results[0];

  // Input that is not JSON fails as that call's result; the turn goes on to its answer.
  script({calls({{"c3", "execution_history", "not json"}}), answer("went on")});
  const auto events = frames(chat("bad", "s1"));
  results = ofType(events, "tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["status"], "failed");
  EXPECT_NE(lastDone(events).find("went on"), std::string::npos);
}

// The turn reads the permissions once at its start for its tool list and prompt; a denial that
// lands while the model writes its answer still holds for the call in that answer.
TEST_F(ToolCallsTest, ADenialWrittenDuringTheModelsAnswerHoldsForItsCall) {
  std::atomic<bool> denied{false};
  fake->onRequest([&](const RecordedRequest& r) {
    if (denied || r.path != anthropic::kMessagesPath || !r.json().contains("tools")) return;
    sql("INSERT OR REPLACE INTO permissions(tool_name, allowed) VALUES('execution_history', 0)");
    denied = true;
  });
  script({calls({{"c1", "execution_history", "{}"}}), answer("noted")});
  const auto results = ofType(frames(chat("look", "s1")), "tool_result");
  fake->onRequest(nullptr);
  ASSERT_TRUE(denied);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["status"], "failed");
  EXPECT_TRUE(results[0].value("content", "").ends_with("Error: tool \"execution_history\" is not allowed"))
      << results[0];
}

TEST_F(ToolCallsTest, AHeldCallEndsTheTurnWithTheCardUntilApproved) {
  sql("INSERT INTO session_meta(session_key,permission) VALUES('s2','ask')");
  const std::string rm = R"({"command":"rm -rf build"})";
  script({calls({{"c1", "shell", rm}, {"c2", "shell", R"({"command":"rm -rf dist"})"}}), answer("never")});
  const auto events = frames(chat("clean up", "s2"));

  EXPECT_NE(agent->log().find("[permission-gate] held shell tool=shell target=\"rm -rf build\""),
            std::string::npos);
  bool holding = false;
  for (const auto& e : ofType(events, "thinking")) {
    holding = holding || e["content"] == "[permission-gate] holding action; awaiting user approval";
  }
  EXPECT_TRUE(holding);
  const auto results = ofType(events, "tool_result");
  ASSERT_EQ(results.size(), 1u);  // the second held call is never looked at
  EXPECT_EQ(results[0]["status"], "blocked");
  const std::string content = results[0].value("content", "");
  const std::string body = content.substr(content.find('\n', content.find('\n') + 1) + 1);
  EXPECT_TRUE(
      body.starts_with("PENDING_APPROVAL\nThis tool call requires approval under this conversation's "
                       "action permissions and was NOT executed.\nAction: shell\nTarget: rm -rf "
                       "build\n\n"))
      << content;
  EXPECT_EQ(modelRequests().size(), 1u);

  const auto done = ofType(events, "done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["status"], "needs_input");
  const std::string card = done[0].value("content", "");
  ASSERT_TRUE(card.starts_with("<<<ASK_USER\n") && card.ends_with("\nASK_USER>>>")) << card;
  const Json q = Json::parse(card.substr(12, card.size() - 12 - 12), nullptr, false);
  EXPECT_EQ(q["kind"], "permission_approval");
  EXPECT_EQ(q["action"], (Json{{"tool", "shell"}, {"target", "rm -rf build"}}));
  EXPECT_EQ(q["questions"][0]["options"][0]["label"], "Approve");
  EXPECT_EQ(q["questions"][0]["options"][1]["label"], "Cancel");
  EXPECT_EQ(sql("SELECT tool_name,status FROM conversation_tool_steps"), "shell|blocked\n");

  // The approving message lets the repeated call run; the turn after it is held again.
  script({calls({{"c3", "shell", rm}}), answer("ran")});
  const std::size_t heldBefore = agent->log().find("[permission-gate] held");
  auto approved = ofType(frames(chat("Approve.", "s2")), "tool_result");
  ASSERT_EQ(approved.size(), 1u);
  EXPECT_NE(approved[0]["status"], "blocked");
  EXPECT_EQ(agent->log().find("[permission-gate] held", heldBefore + 1), std::string::npos);

  script({calls({{"c4", "shell", rm}}), answer("never")});
  auto again = ofType(frames(chat("once more", "s2")), "tool_result");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["status"], "blocked");
  EXPECT_EQ(sql("SELECT status FROM conversation_tool_steps ORDER BY id"), "blocked\nsucceeded\nblocked\n");
}

TEST_F(ToolCallsTest, ANegatedApprovalApprovesNothing) {
  sql("INSERT INTO session_meta(session_key,permission) VALUES('s3','ask')");
  const ScriptedResponse rm = calls({{"c1", "shell", R"({"command":"rm -rf build"})"}});
  script({rm});
  (void)chat("clean up", "s3");
  script({rm});
  auto results = ofType(frames(chat("please don't go ahead", "s3")), "tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["status"], "blocked");
}

TEST_F(ToolCallsTest, AskHoldsEveryShellCommandOffTheReadOnlyTable) {
  sql("INSERT INTO session_meta(session_key,permission) VALUES('s5','ask')");
  int n = 0;
  // The status of one shell call, in a turn of its own.
  const auto run = [&](const std::string& command) {
    const std::string id = "c" + std::to_string(++n);
    script({calls({{id, "shell", dumpJSON(Json{{"command", command}})}}), answer("done")});
    const auto results = ofType(frames(chat("run it", "s5")), "tool_result");
    return results.size() == 1 ? results[0].value("status", "") : "<no result>";
  };
  EXPECT_EQ(run("ls -la"), "succeeded");
  std::string workspace = sql("SELECT workspace_dir FROM session_meta WHERE session_key='s5'");
  while (!workspace.empty() && workspace.back() == '\n') workspace.pop_back();
  ASSERT_TRUE(workspace.starts_with("/")) << workspace;
  writeTestFile(workspace + "/X", "kept\n");

  for (const char* command : {"/bin/rm -f X", "\"rm\" -f X", "echo x>X", "find . -delete",
                              "python3 -c \"import os; os.remove('X')\"", "sh -c 'rm X'", "truncate -s 0 X",
                              "ln -s /outside link"}) {
    EXPECT_EQ(run(command), "blocked") << command;
  }
  EXPECT_EQ(readTestFile(workspace + "/X"), "kept\n");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(workspace + "/link")));

  const std::size_t held = agent->log().rfind("[permission-gate] held");
  EXPECT_EQ(run("cat X | grep kept"), "succeeded");
  EXPECT_NE(run("git status"), "blocked");  // no repository here: it fails, but it ran
  EXPECT_EQ(agent->log().find("[permission-gate] held", held + 1), std::string::npos);
}

TEST_F(ToolCallsTest, ACallWhoseStepCannotBeSavedStopsTheTurnUnrun) {
  // The user deletes the message while the model answers: the call has nothing to belong to.
  ScriptedResponse slow = calls({{"c1", "execution_history", "{}"}, {"c2", "execution_history", "{}"}});
  slow.headDelay = std::chrono::milliseconds(1500);
  script({slow, answer("never")});
  auto stream = open("look", "s4");
  for (int i = 0; i < 200 && modelRequests().empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(modelRequests().empty());
  sql("DELETE FROM conversations WHERE session_key='s4' AND role='user'");
  const std::vector<Json> events = drain(stream);
  const auto results = ofType(events, "tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["status"], "blocked");
  EXPECT_EQ(results[0]["content"], "Execution did not start: could not save its context.");
  const auto done = ofType(events, "done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["status"], "interrupted");
  EXPECT_NE(done[0]
                .value("content", "")
                .find("Execution stopped because its history could not be saved. The next "
                      "tool was not run."),
            std::string::npos);
  EXPECT_EQ(sql("SELECT count(*) FROM tool_execution_audit"), "0\n");
  EXPECT_EQ(modelRequests().size(), 1u);
}

TEST_F(ToolCallsTest, AStopDuringACallRecordsHowItEndedAndSaysItStopped) {
  script({calls({{"c1", "shell", R"({"command":"sleep 20"})"}}), answer("never")});
  auto stream = open("wait", "s5");
  ASSERT_EQ(stream.response.status, 200);
  ASSERT_TRUE(eventually([&] { return sql("SELECT status FROM conversation_tool_steps") == "pending\n"; }, 20s,
                         20ms));
  EXPECT_EQ(post(R"({"session_key":"s5"})", "POST", "/stop").body, "{\"status\":\"stopped\",\"stopped\":1}\n");
  const std::vector<Json> events = drain(stream);
  const auto results = ofType(events, "tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["status"], "canceled");
  const auto done = ofType(events, "done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["status"], "interrupted");
  const std::string text = done[0].value("content", "");
  EXPECT_NE(text.find("⛔ Stopped before completion."), std::string::npos) << text;
  EXPECT_EQ(text.find("could not be saved"), std::string::npos) << text;
  EXPECT_EQ(sql("SELECT tool_name,status FROM conversation_tool_steps"), "shell|canceled\n");
  EXPECT_EQ(sql("SELECT status,finished_at IS NOT NULL,length(result_sha256) FROM tool_execution_audit"),
            "canceled|1|64\n");
  EXPECT_EQ(modelRequests().size(), 1u);
}

}  // namespace
}  // namespace kelto::testing
