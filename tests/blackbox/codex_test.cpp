// A conversation on Codex through /chat, with the fake codex app-server of tests/fakes.
#include <algorithm>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "chat_agent.hpp"
#include "support/eventually.hpp"
#include "support/fake_programs.hpp"
#include "support/process_gone.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

// Drives Codex turns through the agent and checks both ends: the frames a chat client receives and
// the JSON-RPC messages the fake codex was sent. A test usually sets a scenario() that scripts the
// fake, runs chat(), then reads the fake's log through sent() and replies() and the agent's
// database through sql(). The log keeps growing within a test, so later steps compare counts or
// take the last entry. CodexCompactionTest adds the web UI settings for the one test that reads a
// UI route.
class CodexAgentTest : public FakeCLIAgentTest {
 protected:
  CodexAgentTest() : FakeCLIAgentTest("codex-cli", "CODEX_CLI_PATH", "codex", Json::object()) {}
  // The agent's requests of one method, in order.
  std::vector<Json> sent(const std::string& method) {
    std::vector<Json> out;
    for (const Json& j : logLines()) {
      if (j.value("method", "") == method) out.push_back(j);
    }
    return out;
  }
  // The agent's replies to the fake's requests.
  std::vector<Json> replies() {
    std::vector<Json> out;
    for (const Json& j : logLines()) {
      // In JSON-RPC a request has an id and a method, a notification has a method alone, and a
      // reply has an id without a method. So {"id":9,"result":...} is kept and
      // {"id":9,"method":...} is not.
      if (j.contains("id") && !j.contains("method")) out.push_back(j);
    }
    return out;
  }
  // Compares whole objects, so a reply with one extra or differing field doesn't match.
  static bool has(const std::vector<Json>& all, const Json& one) {
    return std::find(all.begin(), all.end(), one) != all.end();
  }
};

TEST_F(CodexAgentTest, ThreadIsStartedThenResumedUntilAnotherRowIsWritten) {
  const auto frames = ChatAgentTest::frames(chat("hi there", "webui:x1"));
  EXPECT_FALSE(ofType(frames, "chunk").empty());
  const auto done = ofType(frames, "done");
  ASSERT_EQ(done.size(), 1u) << dumpJSON(Json(frames));
  EXPECT_EQ(done[0].value("content", ""), "Hello there");
  EXPECT_EQ(done[0].value("model", ""), "codex-cli");
  ASSERT_EQ(sent("initialize").size(), 1u);
  EXPECT_EQ(sent("initialize")[0]["params"]["clientInfo"]["name"], "kelto_agent");
  ASSERT_EQ(sent("thread/start").size(), 1u);
  const Json params = sent("thread/start")[0]["params"];
  EXPECT_TRUE(params["cwd"].get<std::string>().starts_with("/"));
  EXPECT_EQ(params["config"]["mcp_servers.kelto"]["args"], Json::array({"--mcp"}));
  EXPECT_EQ(params["config"]["mcp_servers.kelto"]["required"], true);
  EXPECT_EQ(params["approvalPolicy"], "never");
  EXPECT_EQ(params["sandbox"], "danger-full-access");
  // A new thread's prompt may hold more than the message, so this looks for the text inside it.
  // The resumed turn below must send exactly the new message, since the thread already holds the
  // rest.
  EXPECT_NE(sent("turn/start")[0]["params"]["input"][0]["text"].get<std::string>().find("hi there"), std::string::npos);
  // The thread id is stored per engine and session; the next turn resumes from this row.
  EXPECT_NE(sql("SELECT value FROM settings WHERE key='cli-session:codex-cli:webui:x1'").find("\"id\":\"thr_1\""),
            std::string::npos);

  chat("and then", "webui:x1");
  ASSERT_EQ(sent("thread/resume").size(), 1u);
  EXPECT_EQ(sent("thread/resume")[0]["params"]["threadId"], "thr_1");
  EXPECT_EQ(sent("thread/resume")[0]["params"]["excludeTurns"], true);
  EXPECT_EQ(sent("turn/start")[1]["params"]["input"][0]["text"], "and then");

  // This row was written outside the Codex thread, so thr_1 no longer matches the conversation.
  // The third turn must start a second thread, taking the thread/start count from 1 to 2.
  sql("INSERT INTO conversations (session_key, role, content) VALUES ('webui:x1', 'assistant', 'injected')");
  chat("third", "webui:x1");
  EXPECT_EQ(sent("thread/start").size(), 2u);
}

TEST_F(CodexAgentTest, ExitMidTurnEndsInterruptedWithTheStderrTail) {
  // The fake writes to stderr and exits without a turn/completed. The stderr text has to reach the
  // user as the end of the error message.
  scenario(Json::parse(R"({"turn":[{"stderr":"boom"},{"exit":1}]})"));
  const auto done = ofType(ChatAgentTest::frames(chat("hi", "webui:x2")), "done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].value("status", ""), "interrupted");
  EXPECT_NE(done[0].value("content", "").find("Codex connection closed before completion: boom"), std::string::npos);
}

TEST_F(CodexAgentTest, UnknownRequestIsRefusedAndTheWindowIsKept) {
  // Full access: an unknown request is refused, the turn goes on and reports Codex's window.
  scenario(Json::parse(R"({"turn":[
    {"notify":"turn/started","params":{"threadId":"thr_1","turn":{"id":"turn_1"}}},
    {"request":"x/y","id":7,"params":{}},
    {"notify":"thread/tokenUsage/updated","params":{"threadId":"thr_1","turnId":"turn_1",
      "tokenUsage":{"last":{"inputTokens":1200,"outputTokens":30},"modelContextWindow":200000}}},
    {"notify":"item/agentMessage/delta","params":{"threadId":"thr_1","turnId":"turn_1","delta":"fine"}},
    {"notify":"turn/completed","params":{"threadId":"thr_1","turn":{"id":"turn_1","status":"completed"}}}]})"));
  const auto frames = ChatAgentTest::frames(chat("go", "webui:r1"));
  // The reply must carry the request's own id, 7, and -32601, the JSON-RPC code for an unknown
  // method.
  EXPECT_TRUE(has(replies(), Json::parse(
      R"({"id":7,"error":{"code":-32601,"message":"Unsupported client request; no action was approved"}})")));
  const auto usage = ofType(frames, "context_usage");
  ASSERT_FALSE(usage.empty()) << dumpJSON(Json(frames));
  EXPECT_EQ(usage[0].value("context_window", 0), 200000);
  // The window is stored per session and engine. sql() output ends each row with a newline, hence
  // "200000\n".
  EXPECT_EQ(sql("SELECT value FROM settings WHERE key='codex-window:webui:r1:codex-cli'"), "200000\n");
  const auto done = ofType(frames, "done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].value("status", ""), "completed");
  EXPECT_EQ(done[0].value("content", ""), "fine");
  EXPECT_EQ(done[0].value("context_tokens", 0), 1200);
  EXPECT_EQ(done[0].value("output_tokens", 0), 30);

}

TEST_F(CodexAgentTest, UnderAskEveryApprovalIsDeclinedAndTheTurnEndsInterrupted) {
  // Set before the chat, because the permission decides the sandbox and approval policy sent with
  // thread/start. Without such a row the first test gets "danger-full-access" and "never".
  sql("INSERT INTO session_meta(session_key,permission) VALUES('webui:a1','ask')");
  scenario(Json::parse(R"({"turn":[
    {"notify":"turn/started","params":{"threadId":"thr_1","turn":{"id":"turn_1"}}},
    {"request":"item/commandExecution/requestApproval","id":9,
     "params":{"threadId":"thr_1","turnId":"turn_1","itemId":"c1","command":"rm -rf build"}},
    {"notify":"turn/completed","params":{"threadId":"thr_1","turn":{"id":"turn_1","status":"completed"}}}]})"));
  const auto frames = ChatAgentTest::frames(chat("clean up", "webui:a1"));
  ASSERT_EQ(sent("thread/start").size(), 1u);
  const Json params = sent("thread/start")[0]["params"];
  EXPECT_EQ(params["sandbox"], "read-only");
  EXPECT_EQ(params["approvalPolicy"], "on-request");
  EXPECT_TRUE(has(replies(), Json::parse(R"({"id":9,"result":{"decision":"decline"}})"))) << dumpJSON(Json(replies()));
  EXPECT_FALSE(ofType(frames, "error").empty()) << dumpJSON(Json(frames));
  const auto done = ofType(frames, "done");
  ASSERT_EQ(done.size(), 1u);
  // Codex itself reports the turn as completed, but a declined approval turns the final status
  // into interrupted.
  EXPECT_EQ(done[0].value("status", ""), "interrupted");
  EXPECT_TRUE(done[0].value("content", "").ends_with(
      "Codex needs approval for an action. Review the proposed action and approve it in this conversation before "
      "continuing."))
      << done[0].dump();
}

TEST_F(CodexAgentTest, SteeringStoppingAndAFailedTurnStart) {
  // One way Codex can answer turn/steer, with the outcome expected for it. `state` is the queue
  // row's "state|mode" afterwards, `injected` says whether the client sees an inject frame with
  // status "cli", and `paused` whether the session's queue stops.
  struct Case {
    const char* name;
    std::string reply;
    std::string state;
    bool injected;
    bool paused;
  } cases[] = {
      {"confirmed", R"({"result":{"turnId":"turn_1"}})", "delivered|steer", true, false},
      {"refused", R"({"error":{"code":-32602,"message":"bad"}})", "delivered|next", false, false},
      {"other turn", R"({"result":{"turnId":"turn_9"}})", "uncertain|steer", false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own session and row, webui:st0 with q0, then st1 with q1, so that a paused
    // queue or a stored thread can't affect the next case.
    const std::string key = "webui:st" + std::to_string(n);
    const std::string row = "q" + std::to_string(n++);
    scenario(Json::parse(R"({"steer":)" + c.reply + R"(,"turn":[
      {"notify":"turn/started","params":{"threadId":"thr_1","turn":{"id":"turn_1"}}},
      {"wait_steer":true},
      {"notify":"item/agentMessage/delta","params":{"threadId":"thr_1","turnId":"turn_1","delta":"done"}},
      {"notify":"turn/completed","params":{"threadId":"thr_1","turn":{"id":"turn_1","status":"completed"}}}]})"));
    // Earlier cases have left turn/start entries in the log, so the wait below looks for one more
    // than this count.
    const std::size_t turns = sent("turn/start").size();
    std::string body;
    // chat() returns when the turn is over, and the turn waits for the steer, so it has to run on
    // its own thread. `body` may be read after the join.
    std::jthread turn([&] { body = chat("start", key); });
    EXPECT_TRUE(eventually([&] { return sent("turn/start").size() > turns; }, 20s));
    sql("INSERT INTO chat_message_queue (id, session_key, body, mode, origin) VALUES ('" + row + "', '" + key +
        "', 'also this', 'steer', 'webui')");
    turn.join();
    const Json steer = sent("turn/steer").back()["params"];
    EXPECT_EQ(steer["expectedTurnId"], "turn_1");
    EXPECT_EQ(steer["input"][0]["text"], "also this");
    const auto frames = ChatAgentTest::frames(body);
    const auto injects = ofType(frames, "inject");
    EXPECT_EQ(!injects.empty() && injects[0].value("status", "") == "cli", c.injected) << body;
    // A refused row goes back to the queue as a message of its own, which then runs as the next turn.
    EXPECT_TRUE(eventually([&] {
      return sql("SELECT state || '|' || mode FROM chat_message_queue WHERE id='" + row + "'") == c.state + "\n";
    }, 20s)) << sql("SELECT state || '|' || mode FROM chat_message_queue WHERE id='" + row + "'");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM chat_queue_state WHERE session_key='" + key +
                  "' AND paused=1 AND reason='steering_unconfirmed'"),
              c.paused ? "1\n" : "0\n");
  }

  // /stop mid-turn ends Codex and the grandchild it left in the background.
  const std::string pids = dir.file("pids");
  scenario(Json{{"turn", Json::array({Json::parse(R"({"notify":"turn/started","params":{"threadId":"thr_1","turn":{"id":"turn_1"}}})"),
                                      Json{{"background", pids}}, Json{{"hang", true}}})}});
  std::string body;
  std::jthread turn([&] { body = chat("wait", "webui:stop"); });
  // Waits for the newline as well as the file, so that the pids aren't read while they are still
  // being written.
  ASSERT_TRUE(eventually([&] { return fileExists(pids) && readFile(pids)->find('\n') != std::string::npos; }, 20s));
  post(R"({"session_key":"webui:stop"})", "POST", "/stop");
  turn.join();
  pid_t codex = 0, sleeper = 0;
  // The file lists the codex process first and its background child second.
  std::ifstream(pids) >> codex >> sleeper;
  EXPECT_TRUE(eventually([&] { return processGone(codex) && processGone(sleeper); }, 5s));
  auto done = ofType(ChatAgentTest::frames(body), "done");
  ASSERT_EQ(done.size(), 1u) << body;
  EXPECT_EQ(done[0].value("status", ""), "interrupted");

  // Codex never got a message whose turn/start failed: its thread is dropped, not resumed.
  scenario(Json::parse(R"({"turn_start_error":{"code":-32000,"message":"busy"}})"));
  done = ofType(ChatAgentTest::frames(chat("lost message", "webui:ts")), "done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].value("status", ""), "interrupted");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM settings WHERE key='cli-session:codex-cli:webui:ts'"), "0\n");
  // Clears the scripted failure so that the retry's turn/start can succeed.
  scenario(Json::object());
  const std::size_t starts = sent("thread/start").size();
  chat("retry", "webui:ts");
  EXPECT_EQ(sent("thread/start").size(), starts + 1);
  // The new thread knows nothing of the conversation, so its prompt has to carry the lost message
  // along with the retry.
  const std::string prompt = sent("turn/start").back()["params"]["input"][0]["text"];
  EXPECT_NE(prompt.find("lost message"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("retry"), std::string::npos) << prompt;
}

class CodexCompactionTest : public CodexAgentTest {
 protected:
  Json extraConfig() const override { return withWebUI(CodexAgentTest::extraConfig()); }
};

TEST_F(CodexCompactionTest, StoredThreadCanBeCompactedThroughTheRoute) {
  // Compaction is scripted apart from turns: the fake answers it with its own turn/completed,
  // under the id c1.
  scenario(Json::parse(R"({"compact": [{"notify": "turn/completed",
                                        "params": {"threadId": "thr_1", "turn": {"id": "c1", "status": "completed"}}}]})"));
  // A first turn is needed so that there is a stored thread to compact.
  chat("hi there", "webui:xc");
  const Json meter = Json::parse(uiRequest("GET", "/ui/api/context?session=webui:xc").body, nullptr, false);
  EXPECT_EQ(meter["compaction"]["mode"], "engine") << meter.dump();
  EXPECT_EQ(meter["compaction"]["can_compact"], true) << meter.dump();

  auto r = post(R"({"session_key":"webui:xc"})", "POST", "/compact");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json result = Json::parse(r.body, nullptr, false);
  EXPECT_EQ(result.value("native", false), true) << r.body;
  // Codex shortens its own thread, so the count of compacted rows is 0. The default of -1 keeps a
  // missing field from passing as that 0.
  EXPECT_EQ(result.value("compacted", -1), 0) << r.body;
  ASSERT_EQ(sent("thread/compact/start").size(), 1u);
  EXPECT_EQ(sent("thread/compact/start")[0]["params"]["threadId"], "thr_1");
}

}  // namespace
}  // namespace kelto::testing
