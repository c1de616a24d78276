#include "turns/tool_audit.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/tests/agent_db_fixture.hpp"
#include "turns/turn_schema.hpp"

namespace kelto {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

class ToolAuditTest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(openDB());
    auto st = initToolAuditSchema(*agentDB());
    ASSERT_TRUE(st) << st.error().text();
  }

  const Context bg_ = Context::background();
};

TEST(ToolAuditDigestTest, LowerCaseSHA256) {
  EXPECT_EQ(digestToolValue(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digestToolValue("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(ToolAuditTest, StartThenFinishRecordsStatusAndDigests) {
  auto id = startToolAudit(bg_, "web:s1", "turn-1", "call-1", "shell", R"({"command":"ls"})");
  ASSERT_TRUE(id);
  EXPECT_THAT(
      rows("SELECT session_key,turn_id,tool_id,tool_name,status,input_sha256,result_sha256,"
           "finished_at IS NULL FROM tool_execution_audit"),
      ElementsAre("web:s1|turn-1|call-1|shell|pending|" + digestToolValue(R"({"command":"ls"})") + "||1"));

  finishToolAudit(bg_, id, "succeeded", "a\n[exit: 0]");
  const auto done = rows(
      "SELECT status,result_sha256,length(input_sha256),finished_at IS NOT NULL,"
      "started_at IS NOT NULL FROM tool_execution_audit WHERE id=?",
      dbArgs(*id));
  EXPECT_THAT(done, ElementsAre("succeeded|" + digestToolValue("a\n[exit: 0]") + "|64|1|1"));

  auto second = startToolAudit(bg_, "web:s1", "turn-1", "call-2", "file_read", "{}");
  ASSERT_TRUE(second);
  EXPECT_GT(*second, *id);
  finishToolAudit(bg_, std::nullopt, "failed", "ignored");
  EXPECT_THAT(rows("SELECT status FROM tool_execution_audit WHERE id=?", dbArgs(*second)),
              ElementsAre("pending"));
}

TEST_F(ToolAuditTest, AStoppedOrTimedOutTurnStillFinishesItsRow) {
  CancelableContext stopped = withCancel(bg_);
  stopped.cancel();
  const CancelableContext timedOut = withTimeout(bg_, std::chrono::nanoseconds(0));
  for (const Context& ended : {stopped.ctx, timedOut.ctx}) {
    auto id = startToolAudit(bg_, "s", "t", "c", "shell", "{}");
    ASSERT_TRUE(id);
    finishToolAudit(ended, id, "canceled", "killed");
    EXPECT_THAT(rows("SELECT status,finished_at IS NOT NULL FROM tool_execution_audit WHERE id=?", dbArgs(*id)),
                ElementsAre("canceled|1"));
  }
  EXPECT_THAT(logsContaining("[tool-audit]"), IsEmpty());
}

TEST_F(ToolAuditTest, FailuresAreLoggedAndNeverThrow) {
  exec("DROP TABLE tool_execution_audit");
  EXPECT_EQ(startToolAudit(bg_, "s", "t", "c", "shell", "{}"), std::nullopt);
  EXPECT_THAT(logsContaining("[tool-audit] insert failed:"), SizeIs(1));
  finishToolAudit(bg_, 7, "failed", "x");
  EXPECT_THAT(logsContaining("[tool-audit] finish failed:"), SizeIs(1));
}

TEST_F(ToolAuditTest, NoDatabaseRecordsNothing) {
  (void)agentDB()->close();
  setAgentDB(nullptr);
  EXPECT_EQ(startToolAudit(bg_, "s", "t", "c", "shell", "{}"), std::nullopt);
  finishToolAudit(bg_, 1, "failed", "x");
  EXPECT_THAT(logsContaining("[tool-audit]"), IsEmpty());
}

}  // namespace
}  // namespace kelto
