// Conversation preferences: reading and caching, validated writes, template locks, project
// moves, copies, the effective rules, and reads that fail; on SQLite and on PostgreSQL.
#include "session/session_prefs.hpp"

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "session/tests/session_db_fixture.hpp"
#include "session/workspace.hpp"

namespace kelto {
namespace {

using testing::SessionDBTest;

class SessionPrefsTest : public testing::OnEachDBBackend<SessionDBTest> {
 protected:
  void SetUp() override {
    SessionDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    setSessionPrefsHooks({
        .projectExists = [](std::string_view id) { return id == "p1" || id == "p2"; },
        .promptExists = [](std::string_view id) { return id == "pr1"; },
        .suggestionsEnabled = [](std::string_view) { return true; },
        .cancelFollowupSuggestion = {},
    });
    Config c = *config();
    c.anthropicModel = "default-model";
    c.effort = "high";
    c.permissionGate = true;
    publishConfig(c);
  }

  void lockTemplate(std::string_view key, std::string_view policy) {
    exec("INSERT INTO session_template_locks(session_key,policy) VALUES(?,?)", dbArgs(key, policy));
    forgetSessionPrefs(key);
  }

  std::string row(std::string_view key) {
    auto r = rows(
        "SELECT model, effort, live_thinking, permission, prompt_id, project_id, verification, auto_compact, "
        "followup_suggestions, session_slug FROM session_meta WHERE session_key=?",
        dbArgs(key));
    return r.empty() ? "none" : r[0];
  }

  static SessionPrefsChange projectChange(std::string p) {
    SessionPrefsChange c;
    c.project = std::move(p);
    return c;
  }
};

KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(SessionPrefsTest);

TEST_P(SessionPrefsTest, ReadsRowsAndDefaults) {
  // No row: verification off; a row with NULL verification: on.
  SessionPrefs none = getSessionPrefs("webui:none");
  EXPECT_EQ(none.verification, "off");
  EXPECT_TRUE(none.autoCompact);
  EXPECT_TRUE(none.followupSuggestions);
  exec("INSERT INTO session_meta(session_key, model, auto_compact) VALUES('webui:a', 'm1', 0)");
  exec("UPDATE session_meta SET verification=NULL WHERE session_key='webui:a'");
  SessionPrefs a = getSessionPrefs("webui:a");
  EXPECT_EQ(a.verification, "");
  EXPECT_EQ(a.model, "m1");
  EXPECT_FALSE(a.autoCompact);
  // A new row without a verification value reads off, as a missing row does.
  exec("INSERT INTO session_meta(session_key) VALUES('webui:n')");
  EXPECT_EQ(getSessionPrefs("webui:n").verification, "off");

  // The empty key reads no row, takes the empty key's policy and is cached.
  lockTemplate("", R"({"locks":{"model":true,"effort":false,"storage":true}})");
  SessionPrefs empty = getSessionPrefs("");
  EXPECT_EQ(empty.verification, "");
  EXPECT_TRUE(empty.locks.model);
  EXPECT_TRUE(empty.locks.storage);
  EXPECT_TRUE(cachedSessionPrefsForTesting("").has_value());

  // Writes elsewhere are not seen through a cached entry.
  exec("UPDATE session_meta SET model='m2' WHERE session_key='webui:a'");
  EXPECT_EQ(getSessionPrefs("webui:a").model, "m1");

  EXPECT_EQ(
      dumpJSON(sessionPrefsJSON(a)),
      R"({"locks":{"model":false,"effort":false,"storage":false},"model":"m1","effort":"",)"
      R"("auto_compact":false,"followup_suggestions":true,"permission":"","verification":"","prompt":"",)"
      R"("project":""})");
}

TEST_P(SessionPrefsTest, SettersNormaliseAndStoreEveryColumn) {
  SessionPrefsChange c;
  c.model = "  Model-X ";
  c.effort = " Default ";
  c.permission = " ASK ";
  c.verification = "OFF";
  c.liveThinking = "Medium";
  c.prompt = " pr1 ";
  c.followupSuggestions = false;
  auto set = setSessionPrefsWithOptions("webui:a", c);
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(set->model, "Model-X");
  EXPECT_EQ(set->effort, "default");
  EXPECT_EQ(row("webui:a"), "Model-X|default|medium|ask|pr1|NULL|off|1|0|");
  EXPECT_EQ(*cachedSessionPrefsForTesting("webui:a"), *set);
  // "default" means no thinking level even though the configuration has one.
  EXPECT_EQ(effectiveEffort("webui:a"), "");

  // Empty texts clear; the switches are written as 1 or 0.
  SessionPrefsChange clear;
  clear.model = "";
  clear.permission = "";
  clear.verification = "";
  clear.autoCompact = false;
  ASSERT_TRUE(setSessionPrefsWithOptions("webui:a", clear));
  EXPECT_EQ(row("webui:a"), "NULL|default|medium|NULL|pr1|NULL||0|0|");
}

TEST_P(SessionPrefsTest, RefusalsLeaveRowAndCacheAsTheyWere) {
  SessionPrefsChange first;
  first.model = "m1";
  ASSERT_TRUE(setSessionPrefsWithOptions("webui:a", first));
  const std::string before = row("webui:a");
  const SessionPrefs cached = *cachedSessionPrefsForTesting("webui:a");

  struct Case {
    SessionPrefsChange change;
    const char* text;
  };
  std::vector<Case> cases(5);
  cases[0].change.verification = "sometimes";
  cases[0].text = "verification must be off or empty (agent defaults)";
  cases[1].change.liveThinking = "max";
  cases[1].text = "Gemini Live thinking must be low, medium, high or empty (Live default)";
  cases[2].change.permission = "always";
  cases[2].text = "permission must be ask, bypass or empty";
  cases[3].change.prompt = "nope";
  cases[3].text = "unknown prompt";
  cases[4].change.project = "nope";
  cases[4].text = "unknown project";
  for (auto& tc : cases) {
    tc.change.model = "changed";  // a valid field in the same call is not stored either
    auto r = setSessionPrefsWithOptions("webui:a", tc.change);
    ASSERT_FALSE(r) << tc.text;
    EXPECT_EQ(r.error().text(), tc.text);
    EXPECT_EQ(row("webui:a"), before) << tc.text;
    EXPECT_EQ(*cachedSessionPrefsForTesting("webui:a"), cached) << tc.text;
  }

  setAgentDB(nullptr);
  auto noDB = setSessionPrefsWithOptions("webui:a", first);
  ASSERT_FALSE(noDB);
  EXPECT_EQ(noDB.error().text(), "history database unavailable");
}

TEST_P(SessionPrefsTest, TemplateLocksRefuseChangesWhetherGivenOrNot) {
  ASSERT_TRUE(setSessionPrefsWithOptions("webui:t", projectChange("p1")));
  lockTemplate(
      "webui:t",
      R"({"project_locked":true,"project":"p1","locks":{"model":true,"effort":true,"storage":false},)"
      R"("model":"m-locked","effort":"high"})");
  const std::string before = row("webui:t");

  auto moved = setSessionPrefsWithOptions("webui:t", projectChange("p2"));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), "Locked by this conversation's template: project assignment");
  EXPECT_TRUE(errorIs(moved.error(), errTemplateLocked()));
  EXPECT_FALSE(setSessionPrefsWithOptions("webui:t", projectChange("")));

  SessionPrefsChange model;
  model.model = "other";
  EXPECT_EQ(setSessionPrefsWithOptions("webui:t", model).error().text(),
            "Locked by this conversation's template: model (m-locked)");
  SessionPrefsChange effort;
  effort.effort = "low";
  EXPECT_EQ(setSessionPrefsWithOptions("webui:t", effort).error().text(),
            "Locked by this conversation's template: thinking level (high)");
  EXPECT_EQ(row("webui:t"), before);

  // A change of one switch alone is checked against the locks too, and carries them.
  SessionPrefsChange compact;
  compact.autoCompact = false;
  auto ok = setSessionPrefsWithOptions("webui:t", compact);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(ok->projectLocked);
  EXPECT_TRUE(ok->locks.model);
  EXPECT_EQ(row("webui:t"), "NULL|NULL|NULL|NULL|NULL|p1|off|0|1|");

  lockTemplate("webui:s", R"({"locks":{"model":false,"effort":false,"storage":false,"system_prompt":true},)"
                          R"("model":"","effort":"","prompt":"pr1"})");
  auto prompt = setSessionPrefsWithOptions("webui:s", compact);
  ASSERT_FALSE(prompt);
  EXPECT_EQ(prompt.error().text(), "Locked by this conversation's template: system prompt");
  EXPECT_EQ(row("webui:s"), "none");

  // A policy that cannot be read refuses every change.
  exec("INSERT INTO session_template_locks VALUES ('webui:bad', 'not json')");
  EXPECT_FALSE(setSessionPrefsWithOptions("webui:bad", compact));
}

TEST_P(SessionPrefsTest, ProjectsAndAddressNames) {
  ASSERT_TRUE(setSessionPrefsWithOptions("webui:a", projectChange("p1")));
  exec("UPDATE session_meta SET session_slug='alpha' WHERE session_key='webui:a'");
  // Leaving the project clears the project and the address name in one statement.
  ASSERT_TRUE(setSessionPrefsWithOptions("webui:a", projectChange("")));
  EXPECT_EQ(row("webui:a"), "NULL|NULL|NULL|NULL|NULL|NULL|off|1|1|");

  // Another conversation of p2 holds a name.
  exec(
      "INSERT INTO session_meta(session_key, project_id, session_slug) VALUES('WebUI:Other', 'p2', 'taken')");
  struct Case {
    const char* key;
    const char* slug;
    bool refused;
  } cases[] = {
      {"webui:fresh", "", false},
      {"webui:x", "taken", true},        // its own name is taken
      {"webui:y", "webui:other", true},  // its name is the other's lower-cased key
      {"Taken", "", true},               // its lower-cased key is the other's name
      {"webui:z", "free", false},
  };
  for (const auto& tc : cases) {
    exec("INSERT INTO session_meta(session_key, session_slug) VALUES(?, ?)", dbArgs(tc.key, tc.slug));
    auto r = setSessionPrefsWithOptions(tc.key, projectChange("p2"));
    EXPECT_EQ(!r, tc.refused) << tc.key;
    if (!r) {
      EXPECT_EQ(r.error().text(), "This slug is already used by another conversation in the project");
    }
    EXPECT_EQ(getSessionPrefs(tc.key).project, tc.refused ? "" : "p2") << tc.key;
  }
  // Without a row there is no name to check.
  EXPECT_TRUE(checkSessionSlugMove("webui:unknown", "p2"));

  // Moves from the web UI.
  EXPECT_EQ(moveSessionProject("webui:z", "p2", "nope").error().text(),
            "an existing destination project is required");
  EXPECT_EQ(moveSessionProject("webui:z", "p1", "p1").error().text(),
            "the conversation's project changed in another window; refresh and try again");
  EXPECT_EQ(assignUnassignedSessionProject("webui:z", "p1").error().text(),
            "only conversations without a project can be dragged into a project");
  auto moved = moveSessionProject("webui:z", " p2 ", "p1");
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->project, "p1");
  EXPECT_TRUE(assignUnassignedSessionProject("webui:fresh2", "p1"));

  // A deleted project leaves every cached conversation.
  clearProjectFromSessionPrefs("p1");
  EXPECT_EQ(cachedSessionPrefsForTesting("webui:z")->project, "");
  EXPECT_EQ(cachedSessionPrefsForTesting("webui:fresh")->project, "p2");
}

TEST_P(SessionPrefsTest, CopyGivesTheNewConversationTheSourceSettingsAndPolicy) {
  SessionPrefsChange c;
  c.model = "m1";
  c.permission = "bypass";
  c.project = "p1";
  c.autoCompact = false;
  ASSERT_TRUE(setSessionPrefsWithOptions("webui:src", c));
  lockTemplate("webui:src", R"({"project_locked":true,"project":"p1","locks":{"model":false,"effort":false,)"
                            R"("storage":true},"model":"m1","effort":"default"})");
  ASSERT_TRUE(copySessionPrefs("webui:src", "webui:fork"));
  EXPECT_EQ(row("webui:fork"), "m1|NULL|NULL|bypass|NULL|p1|off|0|1|");
  EXPECT_EQ(rows("SELECT policy FROM session_template_locks WHERE session_key='webui:fork'"),
            rows("SELECT policy FROM session_template_locks WHERE session_key='webui:src'"));
  EXPECT_TRUE(getSessionPrefs("webui:fork").locks.storage);

  // In standalone mode the copy works in the source's directory.
  Config cfg = *config();
  cfg.standalone = true;
  cfg.workspaceDir = dir_.file("ws");
  publishConfig(cfg);
  ASSERT_TRUE(copySessionPrefs("webui:src", "webui:fork2"));
  auto srcDir = sessionWorkspace("webui:src");
  ASSERT_TRUE(srcDir);
  EXPECT_EQ(rows("SELECT workspace_dir FROM session_meta WHERE session_key='webui:fork2'"),
            std::vector<std::string>{*srcDir});

  // A source without a template still gives the copy an (empty) policy row.
  ASSERT_TRUE(copySessionPrefs("webui:plain", "webui:plain-fork"));
  EXPECT_EQ(rows("SELECT policy FROM session_template_locks WHERE session_key='webui:plain-fork'").size(),
            1u);

  // A new key that has a policy row already: refused, nothing else changes.
  lockTemplate("webui:taken",
               R"({"locks":{"model":false,"effort":false,"storage":false},"model":"","effort":""})");
  EXPECT_FALSE(copySessionPrefs("webui:src", "webui:taken"));
  EXPECT_EQ(row("webui:taken"), "none");
  EXPECT_EQ(rows("SELECT policy FROM session_template_locks WHERE session_key='webui:taken'")[0],
            R"({"locks":{"model":false,"effort":false,"storage":false},"model":"","effort":""})");

  // A copy the setter refuses (the source's saved prompt is gone) leaves no policy row behind.
  exec("INSERT INTO session_meta(session_key, prompt_id) VALUES('webui:src2', 'gone')");
  EXPECT_EQ(copySessionPrefs("webui:src2", "webui:dup").error().text(), "unknown prompt");
  EXPECT_EQ(row("webui:dup"), "none");
  EXPECT_TRUE(rows("SELECT 1 FROM session_template_locks WHERE session_key='webui:dup'").empty());
}

TEST_P(SessionPrefsTest, EffectiveRules) {
  struct Case {
    const char* permission;
    const char* effort;
    bool gateConfigured;
    bool gate;
  } cases[] = {
      {"ask", "low", false, true},    {"bypass", "max", true, false}, {"", "low", true, false},
      {"", "extra_high", true, true}, {"", "medium", true, true},     {"", "max", true, true},
      {"", "default", true, false},   {"", "turbo", true, false},     {"", "high", false, false},
  };
  for (const auto& tc : cases) {
    Config cfg = *config();
    cfg.permissionGate = tc.gateConfigured;
    publishConfig(cfg);
    SessionPrefsChange c;
    c.permission = tc.permission;
    c.effort = tc.effort;
    ASSERT_TRUE(setSessionPrefsWithOptions("webui:g", c));
    EXPECT_EQ(effectivePermissionGate("webui:g"), tc.gate) << tc.permission << "/" << tc.effort;
  }
  // No level of its own: the configured one decides.
  SessionPrefsChange none;
  none.effort = "";
  none.permission = "";
  ASSERT_TRUE(setSessionPrefsWithOptions("webui:g", none));
  EXPECT_EQ(effectiveEffort("webui:g"), "high");
  EXPECT_EQ(effectiveModel("webui:g"), "default-model");

  EXPECT_FALSE(uiVerboseEnabled("webui:g"));
  EXPECT_TRUE(toggleUIVerbose("webui:g"));
  EXPECT_TRUE(uiVerboseEnabled("webui:g"));
  EXPECT_FALSE(toggleUIVerbose("webui:g"));
  EXPECT_FALSE(uiVerboseEnabled("webui:other"));
}

TEST_P(SessionPrefsTest, AFailedReadIsNeverCached) {
  SessionPrefsChange c;
  c.permission = "ask";
  c.model = "m1";
  ASSERT_TRUE(setSessionPrefsWithOptions("webui:a", c));
  resetSessionPrefsCacheForTesting();

  setSessionPrefsReadFaultForTesting([](std::string_view) { return Error("database is locked"); });
  SessionPrefs failed = getSessionPrefs("webui:a");
  EXPECT_EQ(failed.permission, "");
  EXPECT_FALSE(cachedSessionPrefsForTesting("webui:a").has_value());
  EXPECT_EQ(logsContaining("database is locked").size(), 1u);
  // A setter does not rewrite the row from defaults it could not read.
  SessionPrefsChange compact;
  compact.autoCompact = false;
  EXPECT_FALSE(setSessionPrefsWithOptions("webui:a", compact));
  EXPECT_EQ(row("webui:a"), "m1|NULL|NULL|ask|NULL|NULL|off|1|1|");

  setSessionPrefsReadFaultForTesting({});
  EXPECT_EQ(getSessionPrefs("webui:a").permission, "ask");
  EXPECT_TRUE(cachedSessionPrefsForTesting("webui:a").has_value());
}

TEST_P(SessionPrefsTest, ConcurrentReadersAndWritersLeaveTheCacheEqualToTheRow) {
  std::atomic<int> reads{0};
  std::atomic<int> failedReads{0};
  setSessionPrefsReadFaultForTesting([&](std::string_view) -> std::optional<Error> {
    if (reads.fetch_add(1) % 7 == 3) {
      failedReads.fetch_add(1);
      return Error("database is locked");
    }
    return std::nullopt;
  });
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        (void)getSessionPrefs("webui:hot");
        if (reads.load() % 5 == 0) forgetSessionPrefs("webui:hot");
      }
    });
  }
  const char* levels[] = {"low", "medium", "high"};
  for (int i = 0; i < 60; ++i) {
    SessionPrefsChange c;
    c.effort = levels[i % 3];
    c.permission = i % 2 ? "ask" : "bypass";
    (void)setSessionPrefsWithOptions("webui:hot", c);  // some fail on an injected read failure
  }
  stop = true;
  for (auto& t : readers) t.join();
  setSessionPrefsReadFaultForTesting({});
  EXPECT_GT(failedReads.load(), 0);

  auto cached = cachedSessionPrefsForTesting("webui:hot");
  forgetSessionPrefs("webui:hot");
  SessionPrefs stored = getSessionPrefs("webui:hot");
  if (cached) {
    EXPECT_EQ(*cached, stored);
  }
}

}  // namespace
}  // namespace kelto
