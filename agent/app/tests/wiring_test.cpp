// The composition root's wiring of the store to the subsystems above it.
#include "app/wiring.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/db/database.hpp"
#include "core/store.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "manager/mesh_link.hpp"
#include "ops/agent_lock.hpp"
#include "ops/ops_schema.hpp"
#include "turns/message_queue.hpp"
#include "turns/turn_schema.hpp"

namespace kelto {
namespace {

const Context wiringCtx = Context::background();

class WiringTest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(openDB());
    ASSERT_NO_FATAL_FAILURE(prepareBaseTables());
    installConversationWriteHooks();
  }
  void TearDown() override {
    setConversationWriteHooks({});
    AgentDBTest::TearDown();
  }
};

TEST_F(WiringTest, ConversationsRemovedByRetentionRefuseWrites) {
  ASSERT_NO_FATAL_FAILURE(
      exec("CREATE TABLE session_retention_events (session_key TEXT PRIMARY KEY, action TEXT NOT NULL, "
           "processed_at TEXT NOT NULL)"));
  struct Case {
    std::string action;
    bool refused;
  };
  for (const Case& c : {Case{"delete", true}, Case{"purge", true}, Case{"archive", false}}) {
    SCOPED_TRACE(c.action);
    const std::string key = "k-" + c.action;
    ASSERT_NO_FATAL_FAILURE(exec("INSERT INTO session_retention_events VALUES (?, ?, '2026-01-01T00:00:00Z')",
                                 dbArgs(key, c.action)));
    auto st = saveMessage(wiringCtx, key, "user", "hi");
    if (c.refused) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), "conversation removed by project retention");
      EXPECT_EQ(countMessages(wiringCtx, key), 0);
    } else {
      EXPECT_TRUE(st);
      EXPECT_EQ(countMessages(wiringCtx, key), 1);
    }
  }
}

TEST_F(WiringTest, TheDispatcherPausesLockedConversationsAndSkipsWhileTheLockIsUnreadable) {
  ASSERT_TRUE(ensureLockSchema(*agentDB()));
  ASSERT_TRUE(ensureMessageQueue(*agentDB()));
  installMessageQueueHooks();
  ASSERT_NO_FATAL_FAILURE(exec("UPDATE agent_lock_state SET enabled=1, locked=1"));
  ASSERT_TRUE(enqueueMessage("webui:x", "m1", "hi", {}, "next", ""));
  dispatchMessageQueues();
  EXPECT_EQ(readQueueState("webui:x")->reason, "locked");

  // Unreadable: nothing starts and nothing is paused; the next pass asks again.
  ASSERT_NO_FATAL_FAILURE(exec("UPDATE chat_queue_state SET paused=0, reason=''"));
  ASSERT_NO_FATAL_FAILURE(exec("DROP TABLE agent_lock_channels"));
  dispatchMessageQueues();
  auto st = readQueueState("webui:x");
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->paused);
  EXPECT_FALSE(st->inflight);
  setMessageQueueHooks({});
}

// The mesh command handler on the agent's own queue and lock.
class MeshCommandWiringTest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(openDB());
    ASSERT_NO_FATAL_FAILURE(prepareBaseTables());
    ASSERT_TRUE(ensureLockSchema(*agentDB()));
    ASSERT_TRUE(ensureMessageQueue(*agentDB()));
    ASSERT_NO_FATAL_FAILURE(
        exec("INSERT INTO conversations (session_key, role, content) VALUES ('webui:t1', 'user', 'x')"));
    installMeshLinkHooks();
  }
  void TearDown() override {
    setMeshLinkHooks({});
    AgentDBTest::TearDown();
  }
};

TEST_F(MeshCommandWiringTest, APromptSentTwiceIsQueuedOnceAndTheLockRefusesIt) {
  const mesh::Config server{
      .id = "m1", .url = "wss://mesh.example/", .workspaceID = "w1", .agentID = "a1", .permission = "manage"};
  const mesh::Command cmd{.id = "c1", .action = "prompt", .sessionID = "webui:t1", .prompt = "hi"};
  EXPECT_EQ(handleMeshCommand(Context::background(), server, cmd).status, "queued");
  EXPECT_EQ(handleMeshCommand(Context::background(), server, cmd).status, "queued");
  auto rows = queueMessages("webui:t1");
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0).id, meshQueueMessageID(server, "c1"));
  EXPECT_EQ(rows->at(0).text, "[Mesh: m1]\nhi");

  ASSERT_NO_FATAL_FAILURE(exec("UPDATE agent_lock_state SET enabled=1, locked=1"));
  const mesh::Command again{.id = "c2", .action = "prompt", .sessionID = "webui:t1", .prompt = "more"};
  EXPECT_EQ(handleMeshCommand(Context::background(), server, again).message,
            "Agent is locked or lock status unavailable");
  EXPECT_EQ(queueMessages("webui:t1")->size(), 1u);
}

}  // namespace
}  // namespace kelto
