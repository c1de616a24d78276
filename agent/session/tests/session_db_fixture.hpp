// An agent database with session_meta and its preference columns, and an empty preference cache.
#pragma once

#include "core/tests/agent_db_fixture.hpp"
#include "session/session_prefs.hpp"
#include "session/session_schema.hpp"

namespace kelto::testing {

class SessionDBTest : public AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(openDB());
    if (IsSkipped()) return;
    prepareBaseTables();
    ensureSessionPrefsColumns(*agentDB());
    // The template tables belong to a later schema step; only the locks table is read here.
    exec("CREATE TABLE session_template_locks (session_key TEXT PRIMARY KEY, policy TEXT NOT NULL)");
    resetSessionPrefsCacheForTesting();
  }

  void TearDown() override {
    setSessionPrefsReadFaultForTesting({});
    setSessionPrefsHooks({});
    resetSessionPrefsCacheForTesting();
    AgentDBTest::TearDown();
  }
};

}  // namespace kelto::testing
