// CLI steering on the queue: which rows are taken, delivery, giving back and holding.
#include "turns/cli_steering.hpp"

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "session/tests/session_db_fixture.hpp"
#include "turns/permission_gate.hpp"
#include "turns/turn_event.hpp"
#include "turns/turn_schema.hpp"

namespace kelto {
namespace {

class CLISteeringTest : public testing::SessionDBTest {
 protected:
  void SetUp() override {
    SessionDBTest::SetUp();
    ASSERT_TRUE(ensureMessageQueue(*agentDB()));
    scope_ = withCLISteering(Context::background(), key_, [this](SSEEvent ev) { events_.push_back(ev); });
  }
  void queue(const std::string& id, const std::string& text, const std::string& mode, const ImageAttachments& images = {}) {
    ASSERT_TRUE(enqueueMessage(key_, id, text, images, mode, "webui"));
  }
  std::string taken(bool native, bool between) {
    auto r = steering().takeInput(native, between);
    EXPECT_TRUE(r) << r.error().text();
    return r && *r ? (*r)->id : "";
  }
  std::string state(const std::string& id) {
    return rows("SELECT state || '|' || mode || '|' || held FROM chat_message_queue WHERE id=?", dbArgs(id)).at(0);
  }
  void TearDown() override {
    setMessageQueueHooks({});
    SessionDBTest::TearDown();
  }
  CLISteering& steering() { return *scope_.steering; }

  std::string key_ = "webui:steer";
  CLISteeringScope scope_;
  std::vector<SSEEvent> events_;
};

TEST_F(CLISteeringTest, WhichRowsAreTaken) {
  queue("n1", "next one", "next");
  queue("c1", "/compact", "next");
  steering().useNative();
  // Inside a response only steer rows count; the bridge's road is not the native engine's.
  EXPECT_EQ(taken(true, false), "");
  EXPECT_EQ(taken(false, true), "");
  // Between responses a "next" row is fed; a slash command waits for its own turn.
  EXPECT_EQ(taken(true, true), "n1");
  EXPECT_EQ(state("n1"), "dispatching|next|0");
  // One in transit at a time.
  queue("s1", "steer", "steer");
  EXPECT_EQ(taken(true, false), "");
  steering().settle("n1", true);
  EXPECT_EQ(state("n1"), "pending|next|0");
  EXPECT_EQ(taken(true, true), "s1");  // steer rows first
  steering().settle("s1", true);
  ASSERT_TRUE(agentDB()->exec(Context::background(), "DELETE FROM chat_message_queue WHERE id IN ('n1','s1')"));
  EXPECT_EQ(taken(true, true), "");

  // A row with an image is never put on a tool result; a native engine takes it.
  CLISteeringScope bridge = withCLISteering(Context::background(), "webui:b", {});
  ASSERT_TRUE(enqueueMessage("webui:b", "img", "look", {{base64Encode("png"), "image/png"}}, "steer", "webui"));
  EXPECT_TRUE(cliSteeringToolContent(bridge.ctx).id.empty());
  ASSERT_TRUE(enqueueMessage("webui:b", "txt", "do this too", {}, "steer", "webui"));
  ASSERT_TRUE(agentDB()->exec(Context::background(), "DELETE FROM chat_message_queue WHERE id='img'"));
  CLISteeringToolContent item = cliSteeringToolContent(bridge.ctx);
  EXPECT_EQ(item.id, "txt");
  EXPECT_EQ(item.items[0]["text"],
            "[Kelto operator message received during this run]\ndo this too\nApply this user instruction to the "
            "remaining work. Keep completed actions and their results; do not repeat them.");
  // Two tool calls with two waiting messages: the second only once the first was confirmed.
  ASSERT_TRUE(enqueueMessage("webui:b", "txt2", "and this", {}, "steer", "webui"));
  EXPECT_TRUE(cliSteeringToolContent(bridge.ctx).id.empty());
  ASSERT_TRUE(bridge.steering->acknowledge("txt"));
  EXPECT_EQ(cliSteeringToolContent(bridge.ctx).id, "txt2");
}

TEST_F(CLISteeringTest, AcknowledgeDeliversAndCloseHoldsWhatIsInTransit) {
  steering().useNative();
  queue("s1", "steer me", "steer");
  ASSERT_EQ(taken(true, false), "s1");
  ASSERT_TRUE(steering().acknowledge("s1"));
  EXPECT_EQ(state("s1"), "delivered|steer|0");
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].type, "inject");
  EXPECT_EQ(events_[0].status, "cli");
  ASSERT_EQ(events_[0].injections.size(), 1u);
  EXPECT_EQ(events_[0].injections[0].id, "s1");
  EXPECT_GT(events_[0].injections[0].messageID, 0);
  EXPECT_EQ(rows("SELECT content FROM conversations WHERE session_key=?", dbArgs(key_)),
            std::vector<std::string>{"steer me"});
  EXPECT_TRUE(steering().acknowledge("unknown"));

  queue("s2", "in flight", "steer");
  ASSERT_EQ(taken(true, false), "s2");
  steering().close();
  EXPECT_EQ(state("s2"), "uncertain|steer|1");
  EXPECT_EQ(rows("SELECT paused || '|' || reason FROM chat_queue_state WHERE session_key=?", dbArgs(key_)),
            std::vector<std::string>{"1|steering_unconfirmed"});
  queue("s3", "later", "steer");
  EXPECT_EQ(taken(true, false), "");  // closed
}

TEST_F(CLISteeringTest, OnlyWebRowsBetweenResponsesApprove) {
  steering().useNative();
  ASSERT_TRUE(enqueueMessage(key_, "m1", "yes, go ahead", {}, "next", "mesh"));
  ASSERT_EQ(taken(true, true), "m1");
  ASSERT_TRUE(steering().acknowledge("m1"));
  EXPECT_FALSE(peekApproval(key_));
  queue("w1", "yes, go ahead", "next");
  ASSERT_EQ(taken(true, true), "w1");
  ASSERT_TRUE(steering().acknowledge("w1"));
  EXPECT_TRUE(peekApproval(key_));
}

TEST_F(CLISteeringTest, MessagesBetweenConversationsAreCheckedAgainWhenTaken) {
  std::vector<std::string> checked;
  MessageQueueHooks hooks;
  hooks.validateSessionMessage = [&](const Context&, DBTx&, const std::string&, const std::string& id) -> Status {
    checked.push_back(id);
    if (id.ends_with("gone")) return fail(errConversationMessageCancelled());
    return {};
  };
  setMessageQueueHooks(hooks);
  exec("ALTER TABLE conversations ADD COLUMN message_kind TEXT DEFAULT ''");
  // Only the sender tool writes these ids, straight into a transaction.
  auto queueFromConversation = [&](const std::string& id, const std::string& text, const std::string& mode) {
    DBTx tx = agentDB()->begin(Context::background()).value();
    ASSERT_TRUE(enqueueMessageTx(Context::background(), tx, key_, id, text, {}, mode, "session"));
    ASSERT_TRUE(tx.commit());
  };
  steering().useNative();
  queueFromConversation("session-message:from-a-gone", "sender left", "steer");
  queueFromConversation("session-message:from-b-here", "still here", "steer");
  // The cancelled one is done with (not retried at every tick); the next tick takes the other.
  auto first = steering().takeInput(true, false);
  ASSERT_FALSE(first);
  EXPECT_TRUE(errorIs(first.error(), errConversationMessageCancelled()));
  EXPECT_EQ(state("session-message:from-a-gone"), "delivered|steer|0");
  EXPECT_EQ(taken(true, false), "session-message:from-b-here");
  EXPECT_EQ(checked, (std::vector<std::string>{"session-message:from-a-gone", "session-message:from-b-here"}));
  Status acked = steering().acknowledge("session-message:from-b-here");
  ASSERT_TRUE(acked) << acked.error().text();
  EXPECT_EQ(rows("SELECT content || '|' || message_kind FROM conversations WHERE session_key=?", dbArgs(key_)),
            std::vector<std::string>{"still here|session_message"});
  // Between two responses such a message waits for a turn of its own.
  queueFromConversation("session-message:from-c-next", "later", "next");
  EXPECT_EQ(taken(true, true), "");
}

}  // namespace
}  // namespace kelto
