// A database with the conversation and execution tables, for the execution and model history
// tests.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "core/database.hpp"
#include "core/store.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "session/session_prefs.hpp"
#include "turns/execution_history.hpp"
#include "turns/turn_schema.hpp"

namespace kelto::testing {

// Tests get an opened database with its tables in place, plus helpers that add rows and steps. The
// helpers report a failure without ending the test and then return 0 as the id.
class HistoryDBTest : public AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    // An ASSERT inside a helper returns only from that helper, so the wrapper is needed to stop
    // SetUp as well.
    ASSERT_NO_FATAL_FAILURE(openDB());
    ASSERT_NO_FATAL_FAILURE(prepareBaseTables());
    ASSERT_NO_FATAL_FAILURE(prepareHistoryReaderTables());
    // These run in the listed order after the base tables exist, and the first failure ends the
    // setup with its error text.
    for (auto step : {ensureChatActivity, createArchivedToolSteps, initExecutionHistory}) {
      auto st = step(*agentDB());
      ASSERT_TRUE(st) << st.error().text();
    }
    setExecutionWorkHooks({});
  }

  void TearDown() override {
    // The hooks outlive a single test, so they are cleared here, before the base class tears down,
    // as well as in SetUp.
    setExecutionWorkHooks({});
    AgentDBTest::TearDown();
  }

  std::int64_t row(const std::string& session, const std::string& role, const std::string& content) {
    auto id = insertMessageWithImage(bg_, session, role, content, "");
    EXPECT_TRUE(id) << id.error().text();
    return id.value_or(0);
  }

  // A step started and, unless status is "pending", finished with that status and result.
  std::int64_t step(const std::string& session, std::int64_t anchor, const std::string& tool,
                    const std::string& input, const std::string& status, const std::string& result,
                    const ProviderReasoningReplay* replay = nullptr) {
    auto id = startExecutionStep(bg_, session, anchor, tool, input, replay);
    EXPECT_TRUE(id) << id.error().text();
    if (!id) return 0;
    // A pending step is left as startExecutionStep made it, and result is then ignored.
    if (status != "pending") {
      auto st = finishExecutionStep(bg_, *id, tool, input, status, result);
      EXPECT_TRUE(st) << st.error().text();
    }
    return *id;
  }

  std::string keyPath() const { return dir_.file("execution-history.key"); }

  const Context bg_ = Context::background();
};

}  // namespace kelto::testing
