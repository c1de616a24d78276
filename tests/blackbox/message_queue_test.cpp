// The durable queue of the real agent: rows written straight into its database are started by
// the queue loop, survive a kill, pause the queue when their turn fails, and approve only when
// the web UI wrote them.
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "tool_agent.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

class MessageQueueAgentTest : public ToolAgentTest {
 protected:
  void enqueueRow(const std::string& session, const std::string& id, const std::string& text,
                  const std::string& origin = "NULL") {
    sql("INSERT OR IGNORE INTO chat_queue_state (session_key) VALUES ('" + session + "');" +
        "INSERT INTO chat_message_queue (id, session_key, body, origin) VALUES ('" + id + "', '" + session +
        "', '" + text + "', " + origin + ")");
  }
  std::string queueState(const std::string& session) {
    return sql("SELECT paused,reason,inflight FROM chat_queue_state WHERE session_key='" + session + "'");
  }
  std::string rowState(const std::string& id) {
    return sql("SELECT state FROM chat_message_queue WHERE id='" + id + "'");
  }
};

TEST_F(MessageQueueAgentTest, AKilledQueuedTurnPausesItsQueueAndDoesNotRunAgain) {
  ScriptedResponse hang = answer("never");
  hang.holdHead = true;
  script({hang});
  enqueueRow("q1", "row-1", "long job");
  ASSERT_TRUE(eventually([&] { return !modelRequests().empty(); }, 15s)) << agent->log();
  EXPECT_EQ(queueState("q1"), "0||1\n");
  EXPECT_EQ(rowState("row-1"), "delivered\n");

  ::kill(agent->pid(), SIGKILL);
  ASSERT_TRUE(agent->waitExit(10s));
  agent.reset();
  const std::size_t before = modelRequests().size();
  script({answer("ran again")});
  startAgent();
  EXPECT_EQ(queueState("q1"), "1|restart|0\n");
  // Several ticks of the loop pass; the delivered row stays delivered and nothing is sent.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(modelRequests().size(), before);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversations WHERE session_key='q1' AND role='user'"), "1\n");
}

TEST_F(MessageQueueAgentTest, AQueuedTurnWhoseModelRefusesPausesTheQueueAsInterrupted) {
  script({ScriptedResponse{.status = 401, .body = R"({"error":{"message":"bad key"}})"}});
  enqueueRow("q2", "row-2", "hello");
  ASSERT_TRUE(eventually([&] { return queueState("q2") == "1|interrupted|0\n"; }, 20s))
      << queueState("q2") << agent->log();
  EXPECT_EQ(rowState("row-2"), "delivered\n");
}

TEST_F(MessageQueueAgentTest, OnlyTheWebUIsRowsApproveAHeldAction) {
  sql("INSERT INTO session_meta(session_key,permission) VALUES('q3','ask')");
  const ScriptedResponse rm = calls({{"c1", "shell", R"({"command":"rm -rf build"})"}});
  struct Case {
    std::string id, origin, status;
  };
  const Case cases[] = {{"from-mesh", "'mesh'", "blocked"},
                        {"from-older-build", "NULL", "blocked"},
                        {"from-webui", "'webui'", "succeeded"}};
  int steps = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Each round: a held call first, then the queued "go ahead" repeats it.
    script({rm});
    (void)chat("clean up", "q3");
    sql("UPDATE chat_queue_state SET paused=0, reason='' WHERE session_key='q3'");
    script({rm, answer("done")});
    enqueueRow("q3", c.id, "ok, go ahead", c.origin);
    steps += 2;
    ASSERT_TRUE(eventually(
        [&] { return sql("SELECT COUNT(*) FROM conversation_tool_steps") == std::to_string(steps) + "\n"; },
        20s))
        << agent->log();
    ASSERT_TRUE(eventually(
        [&] { return sql("SELECT inflight FROM chat_queue_state WHERE session_key='q3'") == "0\n"; }));
    EXPECT_EQ(sql("SELECT status FROM conversation_tool_steps ORDER BY id DESC LIMIT 1"), c.status + "\n");
  }
}

}  // namespace
}  // namespace kelto::testing
