// Manager history messages: their JSON form and their conversation rows.
#include "manager/history_message.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/store.hpp"
#include "core/tests/agent_db_fixture.hpp"

namespace kelto {
namespace {

using ::testing::ElementsAre;

const Context bg = Context::background();

class HistoryRowTest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(openDB());
    ASSERT_NO_FATAL_FAILURE(prepareBaseTables());
  }
  void insert(const std::string& key, const std::string& content) {
    ASSERT_TRUE(insertMessageWithImage(bg, key, "user", content, ""));
  }
};

TEST(HistoryRowWithoutDatabase, InsertsNothing) {
  ASSERT_EQ(agentDB(), nullptr);
  EXPECT_FALSE(
      insertHistoryRow(bg, HistoryMessage{.id = 1, .sessionKey = "k", .role = "user", .content = "x"}));
}

TEST_F(HistoryRowTest, ManagerHistoryRowsAreStoredOnceInUTC) {
  auto parsed = historyMessageFromJSON(parseJSON(R"({"id": 41, "session_key": "k", "role": "assistant",
      "content": "from the manager", "created_at": "2026-03-01T12:30:00+02:00", "extra": true})")
                                           .value());
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(historyMessageToJSON(*parsed)["created_at"], "2026-03-01T12:30:00+02:00");

  EXPECT_EQ(highestLocalManagerID(bg, "k"), 0);
  EXPECT_TRUE(insertHistoryRow(bg, *parsed));
  EXPECT_FALSE(insertHistoryRow(bg, *parsed));
  EXPECT_THAT(rows("SELECT manager_id, role, content, created_at FROM conversations WHERE session_key='k'"),
              ElementsAre("41|assistant|from the manager|2026-03-01 10:30:00"));
  EXPECT_EQ(getLastMessageTime(bg, "k"), parsed->createdAt);

  HistoryMessage later = *parsed;
  later.id = 57;
  EXPECT_TRUE(insertHistoryRow(bg, later));
  insert("k", "a local message has no manager id");
  EXPECT_EQ(highestLocalManagerID(bg, "k"), 57);
  EXPECT_EQ(countMessages(bg, "k"), 3);
}

}  // namespace
}  // namespace kelto
