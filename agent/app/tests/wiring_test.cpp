// The composition root's wiring of the store to the subsystems above it.
#include "app/wiring.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/schema_steps.hpp"
#include "core/db/database.hpp"
#include "core/store.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "manager/mesh_link.hpp"
#include "manager/sdk_runtime.hpp"
#include "ops/agent_lock.hpp"
#include "ops/ops_schema.hpp"
#include "turns/message_queue.hpp"
#include "turns/turn_schema.hpp"

namespace kelto {
namespace {

// Drives the installed hooks through their entry points against a test database: saving messages,
// passing over the queues and handling mesh commands. Each fixture opens the database, creates
// tables, installs the hooks under test, and empties them again in teardown before the base
// fixture's own. The hooks belong to the process and not to the fixture object, so a test that
// installs more of them also has to clear them. Checks read both the reply and the stored rows, so
// that a refusal which still wrote something would show.
const Context wiringCtx = Context::background();

class WiringTest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    // A fatal assertion inside a helper returns from that helper alone; the wrapper makes SetUp
    // stop here too, instead of going on without a database.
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
  // A plain CREATE TABLE fails when the table exists, so this relies on prepareBaseTables leaving
  // it out.
  ASSERT_NO_FATAL_FAILURE(
      exec("CREATE TABLE session_retention_events (session_key TEXT PRIMARY KEY, action TEXT NOT NULL, "
           "processed_at TEXT NOT NULL)"));
  struct Case {
    std::string action;
    bool refused;
  };
  // An event row is not enough by itself to refuse a write: delete and purge block it, archive
  // lets it through.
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
  // TearDown empties the conversation write hooks only, so this test clears the queue's hooks
  // itself at its end.
  installMessageQueueHooks();
  ASSERT_NO_FATAL_FAILURE(exec("UPDATE agent_lock_state SET enabled=1, locked=1"));
  ASSERT_TRUE(enqueueMessage("webui:x", "m1", "hi", {}, "next", ""));
  dispatchMessageQueues();
  EXPECT_EQ(readQueueState("webui:x")->reason, "locked");

  // Unreadable: nothing starts and nothing is paused; the next pass asks again.
  ASSERT_NO_FATAL_FAILURE(exec("UPDATE chat_queue_state SET paused=0, reason=''"));
  // Without this table the lock lookup fails although agent_lock_state still says locked=1. The
  // hook then returns an error, which the dispatcher must take neither as locked nor as open.
  ASSERT_NO_FATAL_FAILURE(exec("DROP TABLE agent_lock_channels"));
  dispatchMessageQueues();
  auto st = readQueueState("webui:x");
  ASSERT_TRUE(st);
  // The pause was reset above, so true here would mean that this second pass set it again.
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

// The command ID makes a repeat harmless: c1 is answered "queued" both times but leaves one row,
// under the ID derived from the server and the command.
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
  // A new ID, so that this refusal cannot be mistaken for a recognised repeat of c1.
  const mesh::Command again{.id = "c2", .action = "prompt", .sessionID = "webui:t1", .prompt = "more"};
  EXPECT_EQ(handleMeshCommand(Context::background(), server, again).message,
            "Agent is locked or lock status unavailable");
  EXPECT_EQ(queueMessages("webui:t1")->size(), 1u);
}

// The SDK runtime on the agent's own conversations, queue and work-result inbox.
class SDKWiringTest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(openDB());
    ASSERT_TRUE(initializeDatabaseSchema(*agentDB(), agentSchemaSteps()));
    ASSERT_NO_FATAL_FAILURE(
        exec("INSERT INTO projects (id, name, created_at, updated_at) VALUES ('p1', 'P1', 'x', 'x')"));
    // Installs the SDK runtime hooks as well, since the mesh installer ends by calling theirs;
    // hence the two resets in TearDown.
    installMeshLinkHooks();
  }
  void TearDown() override {
    setMeshLinkHooks({});
    setSDKRuntimeHooks({});
    AgentDBTest::TearDown();
  }
  nlohmann::json call(const std::string& op, const nlohmann::json& params, const std::string& requestID,
                      std::string* code = nullptr, std::string* message = nullptr) {
    const mesh::Config server{.sdkProjectID = "p1",
                              .id = "m1",
                              .url = "wss://mesh.example/",
                              .workspaceID = "w1",
                              .agentID = "a1",
                              .permission = "manage"};
    // The command ID stays k1 in every call, so requestID is what tells one request from another.
    const mesh::Command cmd{
        .sdk =
            mesh::SDKRequest{
                .requestID = requestID, .operation = op, .clientID = "app1", .params = params.dump()},
        .id = "k1",
        .action = "sdk.request"};
    const mesh::Result r = handleMeshCommand(bg, server, cmd);
    if (code) *code = r.code;
    if (message) *message = r.message;
    // An answer without data becomes a null JSON value instead of a parse error.
    return r.data.empty() ? nlohmann::json() : nlohmann::json::parse(r.data);
  }
};

TEST_F(SDKWiringTest, ResultsReachTheInboxOnceAndMessagesTheQueue) {
  const std::string key = call("sessions.create", nlohmann::json::object(), "r1").value("session_id", "");
  ASSERT_TRUE(key.starts_with("webui:sdk_")) << key;
  // The columns of a row are joined with a bar: project p1, archived 0.
  EXPECT_EQ(rows("SELECT project_id, archived FROM session_meta WHERE session_key=?", dbArgs(key)),
            std::vector<std::string>{"p1|0"});

  EXPECT_EQ(call("messages.send", {{"session_id", key}, {"text", "hi"}}, "s1")["status"], "queued");
  auto queued = queueMessages(key);
  ASSERT_TRUE(queued) << queued.error().text();
  ASSERT_EQ(queued->size(), 1u);
  EXPECT_EQ(queued->at(0).text, "hi");

  const nlohmann::json result{{"session_id", key},
                              {"operation_id", "o1"},
                              {"event_id", "e1"},
                              {"status", "completed"},
                              {"summary", "deployed"}};
  EXPECT_EQ(call("work.results.publish", result, "w1"),
            (nlohmann::json{{"accepted", true}, {"operation_id", "o1"}}));
  std::string code, message;
  // The same operation and event IDs with another summary. The new request ID w2 keeps it from
  // being taken as a repeat of w1, so the inbox itself has to notice the conflict.
  nlohmann::json other = result;
  other["summary"] = "something else";
  (void)call("work.results.publish", other, "w2", &code, &message);
  EXPECT_EQ(code, "idempotency_conflict");
  EXPECT_EQ(message, "operation or event ID already belongs to a different result");
  // This result still conflicts with the stored one, yet the answer is invalid_request: validation
  // comes before the conflict check.
  other["status"] = "done";
  (void)call("work.results.publish", other, "w3", &code, &message);
  EXPECT_EQ(code, "invalid_request");
  EXPECT_THAT(message, ::testing::StartsWith("Provide operation_id, event_id"));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM work_external_results"), std::vector<std::string>{"1"});
  // Five requests were made and three succeeded (r1, s1 and w1); the refused w2 and w3 leave no
  // receipt.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sdk_receipts"), std::vector<std::string>{"3"});
}

}  // namespace
}  // namespace kelto
