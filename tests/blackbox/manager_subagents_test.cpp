// A managed agent's subagents as manager operations: the registration the fake manager receives,
// the child run under subagent:task-<id> and its report, a rejected registration, the clamped
// time-out, and a blocking spawn that Stop ends.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/operations_dialect.hpp"
#include "subagent_agent.hpp"

namespace kelto::testing {
namespace {

using ::testing::HasSubstr;
using manager::FakeOperations;

const std::string kOpsGatewayToken = "gw-ops-token-0123456789";

class ManagerOperationsAgentTest : public SubagentAgentTest {
 protected:
  bool standalone() const override { return false; }
  Json baseConfig() const override {
    Json cfg = SubagentAgentTest::baseConfig();
    cfg["manager_host"] = fake->baseURL();
    cfg["gateway_token"] = kOpsGatewayToken;
    return cfg;
  }
  void SetUp() override {
    SubagentAgentTest::SetUp();
    if (HasFatalFailure()) return;
    ops = std::make_unique<FakeOperations>(*fake, kOpsGatewayToken);
  }

  std::unique_ptr<FakeOperations> ops;
};

TEST_F(ManagerOperationsAgentTest, ASpawnRegistersRunsAndReportsTheChild) {
  const std::string spawned = spawn({{"title", "T"}, {"instruction", "I"}}, "s1", {{"I", {answer("child says hi")}}});
  EXPECT_THAT(spawned, HasSubstr(R"("status":"running")")) << agent->log();

  const auto spawns = ops->spawns();
  ASSERT_EQ(spawns.size(), 1u) << agent->log();
  EXPECT_EQ(spawns[0].header("Authorization"), "Bearer " + kOpsGatewayToken);
  EXPECT_EQ(spawns[0].body, R"({"title":"T","instruction":"I","description":"","timeout_minutes":30})");

  auto report = ops->waitReport(std::chrono::seconds(30));
  ASSERT_TRUE(report) << agent->log();
  EXPECT_EQ(report->path, "/api/operations/41/subtasks/410/report");
  EXPECT_EQ(report->header("Authorization"), "Bearer " + FakeOperations::callbackToken(41));
  EXPECT_EQ(report->json()["status"], "completed");
  EXPECT_EQ(report->json()["result"], "child says hi");
  EXPECT_EQ(count("conversations", "session_key='subagent:task-41' AND role='user'"), "1\n");
  EXPECT_EQ(count("conversations", "session_key='subagent:task-41' AND role='assistant'"), "1\n");
  EXPECT_EQ(agent->log().find(kOpsGatewayToken), std::string::npos);
  EXPECT_EQ(agent->log().find(FakeOperations::callbackToken(41)), std::string::npos);
}

TEST_F(ManagerOperationsAgentTest, ARejectedRegistrationAndAClampedTimeout) {
  ops->spawnStatus(202);
  ops->spawnBody(R"({"queued":true})");
  EXPECT_THAT(spawn({{"title", "T"}, {"instruction", "I"}}, "r1"),
              HasSubstr(R"(manager rejected spawn (202): {"queued":true})"));
  EXPECT_TRUE(ops->reports().empty());

  ops->spawnStatus(201);
  ops->spawnBody(R"({"task_id":7,"subtask_id":70,"callback_token":"cb-7-abcdefgh","deadline_at":"soon"})");
  (void)spawn({{"title", "T"}, {"instruction", "I"}, {"timeout_minutes", 500}}, "r2", {{"I", {answer("ok")}}});
  ASSERT_EQ(ops->spawns().size(), 2u);
  EXPECT_EQ(ops->spawns()[1].json()["timeout_minutes"], 240);
  EXPECT_TRUE(ops->waitReport(std::chrono::seconds(30))) << agent->log();
}

TEST_F(ManagerOperationsAgentTest, StopEndsABlockingSpawnWithinTwoSeconds) {
  // The subtask stays running, so only the stop can end the wait.
  // The parent first: the child's phrase "I" also stands in the parent's runtime context.
  scriptTurns({{"parent b1",
                {calls({{"b1", "spawn_subagent", R"({"title":"T","instruction":"I","blocking":true})"}}),
                 answer("after stop")}},
               {"I", {answer("child done")}}});
  std::string body;
  std::jthread turn([&] { body = chat("parent b1", kParent); });
  ASSERT_TRUE(eventually([&] { return ops->spawns().size() == 1; }, std::chrono::seconds(30))) << agent->log();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto stopped = std::chrono::steady_clock::now();
  post(dumpJSON(Json{{"session_key", kParent}}), "POST", "/stop");
  turn.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(2));
  // The child still reports.
  EXPECT_TRUE(ops->waitReport(std::chrono::seconds(30))) << agent->log();
}

}  // namespace
}  // namespace kelto::testing
