// An agent database with the tables the project store and the retention record read.
#pragma once

#include "core/config.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "projects/project_schema.hpp"
#include "projects/project_store.hpp"
#include "session/session_prefs.hpp"
#include "session/session_schema.hpp"

namespace kelto::testing {

// Opens an agent database with the session, project, template lock and audit tables, publishes a
// config with suggestions switched on, and points the session preferences' project check at the
// real store. Tests then add rows through saveNamed and assign. Hooks and the preferences cache
// are reset in TearDown, before the base class runs its own, so that one test's state does not
// reach the next.
class ProjectDBTest : public AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    Config c = *config();
    c.disablePlimboSuggestions = false;
    publishConfig(c);
    ASSERT_NO_FATAL_FAILURE(openDB());
    // A skip raised in openDB is not a fatal failure, so it gets past the line above and has to
    // stop the table setup here.
    if (IsSkipped()) return;
    prepareBaseTables();
    ensureSessionPrefsColumns(*agentDB());
    ensureProjectsTable(*agentDB());
    // Tables of later schema steps, as far as the store and the triggers read them.
    ASSERT_TRUE(ensureSessionTemplates(*agentDB()));
    exec("CREATE TABLE tool_execution_audit (id INTEGER PRIMARY KEY AUTOINCREMENT, session_key TEXT NOT NULL, "
         "finished_at TEXT)");
    resetSessionPrefsCacheForTesting();
    setSessionPrefsHooks({.projectExists = [](std::string_view id) { return getProject(id).has_value(); },
                          .promptExists = {},
                          .suggestionsEnabled = {},
                          .cancelFollowupSuggestion = {}});
  }

  void TearDown() override {
    setProjectHooks({});
    setSessionPrefsHooks({});
    resetSessionPrefsCacheForTesting();
    AgentDBTest::TearDown();
  }

  std::string saveNamed(std::string name, std::optional<ToolPolicy> policy = std::nullopt) {
    auto p = saveProjectWithModelSwitch({.name = std::move(name), .toolPolicy = std::move(policy)});
    EXPECT_TRUE(p) << p.error().text();
    return p ? p->id : std::string();
  }

  // Writes the row by SQL, behind the store's back, so the cached preferences of the key must be
  // dropped or a later read could still give the old project.
  void assign(std::string_view key, std::string_view project) {
    exec("INSERT INTO session_meta(session_key, project_id) VALUES(?, ?) "
         "ON CONFLICT(session_key) DO UPDATE SET project_id=excluded.project_id",
         dbArgs(key, project));
    forgetSessionPrefs(key);
  }
};

}  // namespace kelto::testing
