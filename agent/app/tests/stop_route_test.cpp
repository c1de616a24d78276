// /stop as wired by the composition root: what it touches for a key and for every conversation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/wiring.hpp"
#include "core/base_routes.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "support/recording_writer.hpp"

namespace kelto {
namespace {

using ::testing::ElementsAre;

class BaseRoutesTest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(openDB());
    ASSERT_NO_FATAL_FAILURE(exec("CREATE TABLE agent_work (session_key TEXT, status TEXT, reason TEXT)"));
    ASSERT_NO_FATAL_FAILURE(exec("INSERT INTO agent_work VALUES ('other', 'running', '')"));
    installBaseRouteHooks();
  }

  void TearDown() override {
    setBaseRouteHooks({});
    AgentDBTest::TearDown();
  }

  std::string stop(std::string body) {
    testing::RecordingWriter w;
    auto r = testing::makeRequest("POST", "/stop", std::move(body));
    handleStop(w, r);
    EXPECT_EQ(w.status(), 200);
    return w.body();
  }
};

TEST_F(BaseRoutesTest, StopWithAKeyLeavesOtherConversationsAlone) {
  // Bytes that are not UTF-8 still name one conversation, never all of them.
  EXPECT_EQ(stop("{\"session_key\":\"caf\xe9\"}"), "{\"status\":\"nothing to stop\",\"stopped\":0}\n");
  EXPECT_THAT(rows("SELECT status FROM agent_work"), ElementsAre("running"));

  // Without a key every conversation's work is paused.
  EXPECT_EQ(stop("{\"session_key\":5}"), "{\"status\":\"nothing to stop\",\"stopped\":0}\n");
  EXPECT_THAT(rows("SELECT status || '|' || reason FROM agent_work"),
              ElementsAre("paused|Stopped by the user"));
}

}  // namespace
}  // namespace kelto
