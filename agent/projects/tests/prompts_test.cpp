// Saved prompts: the soul in force, the default prompt's two copies and the hiding of template
// prompts; on SQLite and on PostgreSQL.
#include "projects/prompts.hpp"

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/store.hpp"
#include "projects/project_schema.hpp"
#include "projects/tests/project_db_fixture.hpp"

namespace kelto {
namespace {

using testing::ProjectDBTest;

// Publishes "Configured" as the configured prompt, so a fallback to the configuration can be told
// from a saved or a synced text.
class PromptDBTest : public testing::OnEachDBBackend<ProjectDBTest> {
 protected:
  void SetUp() override {
    ProjectDBTest::SetUp();
    // The base SetUp may skip the test. A GoogleTest skip returns only from the function that
    // called it, so without this check the code below would go on to use the database.
    if (IsSkipped()) return;
    ensurePromptsTable(*agentDB());
    ASSERT_TRUE(ensureSessionTemplates(*agentDB()));
    Config c = *config();
    c.systemPrompt = "Configured";
    publishConfig(c);
    // A picked prompt counts as existing only while getPrompt can find its row. The other three
    // hooks stay empty.
    setSessionPrefsHooks({.projectExists = {},
                          .promptExists = [](std::string_view id) { return getPrompt(id).has_value(); },
                          .suggestionsEnabled = {},
                          .cancelFollowupSuggestion = {}});
  }
  // Writes the choice straight into session_meta. The upsert lets a second pick for the same key
  // replace the first.
  void pick(std::string_view key, std::string_view prompt) {
    exec("INSERT INTO session_meta(session_key, prompt_id) VALUES(?, ?) "
         "ON CONFLICT(session_key) DO UPDATE SET prompt_id=excluded.prompt_id",
         dbArgs(key, prompt));
    // The row was written by plain SQL, so preferences remembered for the key must go, or a later
    // read could still use the former prompt.
    forgetSessionPrefs(key);
  }
};

KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(PromptDBTest);

TEST_P(PromptDBTest, SoulFallsBackThroughSavedSyncedAndConfigured) {
  // An empty id creates a prompt. The name is trimmed at both ends, but the body loses only its
  // trailing blanks and line breaks.
  auto saved = savePrompt("", "  Pirate  ", "  Arr.\n \n");
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->name, "Pirate");
  EXPECT_EQ(saved->body, "  Arr.");  // leading blanks stay
  pick("webui:a", saved->id);
  EXPECT_EQ(effectiveSoul("webui:a"), "  Arr.");
  EXPECT_EQ(effectivePromptInfo("webui:a").name, "Pirate");
  // This session has picked nothing, so the configured text answers.
  EXPECT_EQ(effectiveSoul("webui:b"), "Configured");

  // A saved prompt whose body went blank gives the default.
  exec("UPDATE custom_prompts SET body='  ' WHERE id=?", dbArgs(saved->id));
  EXPECT_EQ(effectiveSoul("webui:a"), "Configured");

  // The setting outranks the configuration: "Configured" is still published here, yet "Synced" is
  // what the session gets.
  setSetting(Context::background(), "system_prompt", "Synced");
  EXPECT_EQ(effectiveSoul("webui:b"), "Synced");
  EXPECT_EQ(defaultSoulSource(), "synced");
  // The default has two copies, the configuration and the setting. Both must change together,
  // because the setting would otherwise keep hiding a new configured text.
  ASSERT_TRUE(saveDefaultSoul("New default\n"));
  EXPECT_EQ(config()->systemPrompt, "New default");
  EXPECT_EQ(getSetting(Context::background(), "system_prompt"), "New default");
  EXPECT_EQ(promptsView("webui:b")["default"]["body"], "New default");

  // Pairs of name and body. Each pair breaks one rule only, so the error text shows which check
  // refused it.
  const std::pair<std::string, std::string> refusals[] = {{"   ", "x"}, {"n", " \n"}};
  EXPECT_EQ(savePrompt("", refusals[0].first, refusals[0].second).error().text(), "the prompt needs a name");
  EXPECT_EQ(savePrompt("", refusals[1].first, refusals[1].second).error().text(), "the prompt text is empty");
  // A nonempty id means an update, and an unknown one is an error instead of a new row.
  EXPECT_EQ(savePrompt("pmissing", "n", "b").error().text(), "prompt not found");
  EXPECT_EQ(deletePrompt("").error().text(), "id is required");

  // webui:a still points at this prompt. Deleting it must also clear that choice, so no session
  // keeps the id of a row that is gone.
  ASSERT_TRUE(deletePrompt(saved->id));
  EXPECT_EQ(effectivePromptInfo("webui:a").id, "");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM session_meta WHERE prompt_id IS NOT NULL")[0], "0");
}

TEST_P(PromptDBTest, TemplatePromptsAreHiddenWhenTheyCannotBeRead) {
  exec("INSERT INTO custom_prompts(id,name,body,created_at,updated_at) VALUES"
       "('tp_use','Template: U','Secret','x','x'),('tp_lock','Template: L','Locked','x','x'),"
       "('tp_open','Template: O','Open','x','x'),('pplain','Plain','Text','x','x')");
  // Ties a prompt to the template snapshot its session was started from; the snapshot decides
  // whether the prompt may be read.
  auto run = [&](std::string_view request, std::string_view prompt, std::string_view snapshot) {
    exec("INSERT INTO session_template_runs(request_id,session_key,template_id,prompt_id,snapshot,values_json,"
         "initial_message,created_at) VALUES(?,?,'tpl_x',?,?,'{}','M','x')",
         dbArgs(request, std::string("webui:") + std::string(request), prompt, snapshot));
  };
  // Two separate flags hide a prompt: allow_view set to false, or a lock on the system prompt. The
  // third snapshot has neither, and a missing allow_view counts as viewable.
  run("r1", "tp_use", R"({"allow_view":false,"name":"U"})");
  run("r2", "tp_lock", R"({"locks":{"system_prompt":true},"name":"L"})");
  run("r3", "tp_open", R"({"name":"O"})");
  const std::pair<std::string, bool> cases[] = {
      {"tp_use", false}, {"tp_lock", false}, {"tp_open", true}, {"pplain", true}, {"", false}};
  for (const auto& [id, visible] : cases) EXPECT_EQ(promptCanView(id), visible) << id;
  EXPECT_EQ(savePrompt("tp_lock", "n", "b").error().text(),
            "Protected template instructions cannot be edited or copied");
  EXPECT_EQ(deletePrompt("tp_use").error().text(), "Protected template instructions cannot be deleted");

  // Template prompts are listed only for their own conversation.
  ASSERT_EQ(listPrompts().size(), 1u);
  // The session's own template prompt is added as the last entry, hence back() here and below.
  pick("webui:r3", "tp_open");
  EXPECT_EQ(promptsView("webui:r3")["prompts"].back()["body"], "Open");

  // A failed read of the runs hides the prompt in the view, as a protected one.
  pick("webui:r1", "tp_use");
  exec("DROP TABLE session_template_runs");
  const auto view = promptsView("webui:r3");
  // This refers into view, so the JSON is kept in a named variable for as long as own is used.
  const auto& own = view["prompts"].back();
  EXPECT_EQ(own["id"], "tp_open");
  EXPECT_EQ(own["allow_view"], false);
  EXPECT_FALSE(own.contains("body"));
}

}  // namespace
}  // namespace kelto
