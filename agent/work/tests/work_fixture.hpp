// An agent database with the conversation, execution and saved-work tables, the execution hooks
// of saved work installed, and helpers that make plans, tasks and steps.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "core/database.hpp"
#include "core/request_context.hpp"
#include "core/store.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "projects/project_schema.hpp"
#include "session/session_schema.hpp"
#include "turns/execution_history.hpp"
#include "turns/turn_schema.hpp"
#include "work/task_board.hpp"
#include "work/work_record.hpp"
#include "work/work_schema.hpp"

namespace kelto::testing {

class WorkDBTest : public AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(openDB());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(prepareBaseTables());
    ensureSessionPrefsColumns(*agentDB());
    ensureProjectsTable(*agentDB());
    for (auto step : {ensureChatActivity, createArchivedToolSteps, initExecutionHistory}) {
      auto st = step(*agentDB());
      ASSERT_TRUE(st) << st.error().text();
    }
    ASSERT_NO_FATAL_FAILURE(prepareWork());
    setExecutionWorkHooks({.recordWorkExecution = recordWorkExecution,
                           .unresolvedWorkExecutions = [](std::int64_t id) {
                             return unresolvedWorkExecutions(Context::background(), id).value_or(
                                 std::vector<std::int64_t>{});
                           }});
    setWorkClockForTesting(&clock_);
  }

  void TearDown() override {
    setWorkClockForTesting(nullptr);
    setExecutionWorkHooks({});
    AgentDBTest::TearDown();
  }

  void prepareWork() {
    initTaskSchema(*agentDB());
    auto st = ensureDurableWork(*agentDB());
    ASSERT_TRUE(st) << st.error().text();
  }

  // The conversation's child tables as their subsystem will make them, then the schema again so
  // the child trigger joins.
  void addChildTables() {
    ASSERT_NO_FATAL_FAILURE(exec(
        "CREATE TABLE session_subagents (session_key TEXT PRIMARY KEY, parent_session TEXT NOT NULL, "
        "status TEXT NOT NULL DEFAULT 'queued', result TEXT NOT NULL DEFAULT '', error TEXT NOT NULL DEFAULT '')"));
    ASSERT_NO_FATAL_FAILURE(exec(
        "CREATE TABLE session_subagent_context (session_key TEXT PRIMARY KEY, result_file TEXT NOT NULL DEFAULT '')"));
    ASSERT_NO_FATAL_FAILURE(prepareWork());
  }

  Result<std::string> create(const std::string& input, const std::string& session = "K") {
    return executeTaskCreateScoped(input, session);
  }
  Result<std::string> update(const std::string& input, const std::string& session = "K") {
    return executeTaskUpdateScoped(input, session);
  }

  // A user row of the conversation to anchor steps on.
  std::int64_t anchor(const std::string& session = "K") {
    auto id = insertMessageWithImage(bg_, session, "user", "go", "");
    EXPECT_TRUE(id) << id.error().text();
    return id.value_or(0);
  }

  // A step started (linked to the open plan by the hook) and finished unless status is "pending".
  std::int64_t step(const std::string& tool, const std::string& status, const std::string& session = "K") {
    const std::int64_t at = anchor(session);
    auto id = startExecutionStep(bg_, session, at, tool, "{}", nullptr);
    EXPECT_TRUE(id) << id.error().text();
    if (!id) return 0;
    if (status != "pending") {
      auto st = finishExecutionStep(bg_, *id, tool, "{}", status, "ok");
      EXPECT_TRUE(st) << st.error().text();
    }
    return *id;
  }

  // The conversation's open plan id (0 when none).
  std::int64_t planID(const std::string& session = "K") {
    auto w = currentWork(bg_, session);
    return w ? w->id : 0;
  }

  Context sessionCtx(const std::string& session = "K", std::int64_t running = 0) {
    Context ctx = withSessionKeyValue(bg_, session);
    return running > 0 ? withRunningExecutionStep(ctx, running) : ctx;
  }

  const Context bg_ = Context::background();
  FakeClock clock_;
};

class WorkBackendTest : public OnEachDBBackend<WorkDBTest> {};

}  // namespace kelto::testing
