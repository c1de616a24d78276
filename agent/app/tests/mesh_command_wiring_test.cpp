// The mesh command handler on the agent's own queue and lock: a re-sent prompt adds no second
// row, and an engaged lock refuses prompts.
#include <gtest/gtest.h>

#include "app/wiring.hpp"
#include "core/db/database.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "manager/mesh_link.hpp"
#include "ops/agent_lock.hpp"
#include "ops/ops_schema.hpp"
#include "turns/message_queue.hpp"
#include "turns/turn_schema.hpp"

namespace kelto {
namespace {

// Sends prompt commands through handleMeshCommand and reads the outcome back with queueMessages.
// SetUp creates the lock and queue tables before it installs the hooks, so the handler finds them
// ready; TearDown clears the hooks before the base class takes its own state down.
class MeshCommandWiringTest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(openDB());
    ASSERT_NO_FATAL_FAILURE(prepareBaseTables());
    ASSERT_TRUE(ensureLockSchema(*agentDB()));
    ASSERT_TRUE(ensureMessageQueue(*agentDB()));
    ASSERT_NO_FATAL_FAILURE(exec("INSERT INTO conversations (session_key, role, content) VALUES ('webui:t1', 'user', 'x')"));
    installMeshLinkHooks();
  }
  void TearDown() override {
    setMeshLinkHooks({});
    AgentDBTest::TearDown();
  }
};

TEST_F(MeshCommandWiringTest, APromptSentTwiceIsQueuedOnceAndTheLockRefusesIt) {
  const mesh::Config server{.id = "m1", .url = "wss://mesh.example/", .workspaceID = "w1", .agentID = "a1",
                            .permission = "manage"};
  const mesh::Command cmd{.id = "c1", .action = "prompt", .sessionID = "webui:t1", .prompt = "hi"};
  EXPECT_EQ(handleMeshCommand(Context::background(), server, cmd).status, "queued");
  // The repeat gets the same reply as the first send, so the sender sees no error.
  EXPECT_EQ(handleMeshCommand(Context::background(), server, cmd).status, "queued");
  auto rows = queueMessages("webui:t1");
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  // The row's id is derived from the server and the command id, so a re-sent c1 meets the row
  // already there.
  EXPECT_EQ(rows->at(0).id, meshQueueMessageID(server, "c1"));
  EXPECT_EQ(rows->at(0).text, "[Mesh: m1]\nhi");

  // Set directly in the table. The next command needs a new id, because a repeat of c1 would add
  // no row even without the lock.
  ASSERT_NO_FATAL_FAILURE(exec("UPDATE agent_lock_state SET enabled=1, locked=1"));
  const mesh::Command again{.id = "c2", .action = "prompt", .sessionID = "webui:t1", .prompt = "more"};
  EXPECT_EQ(handleMeshCommand(Context::background(), server, again).message,
            "Agent is locked or lock status unavailable");
  EXPECT_EQ(queueMessages("webui:t1")->size(), 1u);
}

}  // namespace
}  // namespace kelto
