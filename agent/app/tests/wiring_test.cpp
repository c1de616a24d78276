// The composition root's wiring of the store to the subsystems above it.
#include "app/wiring.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/db/database.hpp"
#include "core/store.hpp"
#include "core/tests/agent_db_fixture.hpp"

namespace kelto {
namespace {

const Context bg = Context::background();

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
    auto st = saveMessage(bg, key, "user", "hi");
    if (c.refused) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), "conversation removed by project retention");
      EXPECT_EQ(countMessages(bg, key), 0);
    } else {
      EXPECT_TRUE(st);
      EXPECT_EQ(countMessages(bg, key), 1);
    }
  }
}

}  // namespace
}  // namespace kelto
