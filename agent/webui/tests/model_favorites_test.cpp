/*
 * Checks how a model reference becomes a model ID and which sessions may switch models. Plain
 * tests cover the JSON forms of a reference and the rules for a favorites list. The database tests
 * share a fixture that publishes an Anthropic configuration and writes settings rows for the
 * new-session scope, which the resolver then reads. The project test ties sessions to projects
 * through session_meta and resets the preferences cache before asking about them.
 */
#include "webui/model_favorites.hpp"

#include <gtest/gtest.h>

#include "core/tests/agent_db_fixture.hpp"
#include "projects/project_schema.hpp"
#include "projects/project_store.hpp"
#include "session/session_prefs.hpp"
#include "session/session_schema.hpp"
#include "webui/session_create.hpp"

namespace kelto {
namespace {

using json = nlohmann::json;

// Strings pass unchanged and null gives an empty text. Numbers are taken only as whole favorites
// from 1 to 9: 3 becomes "3", while 0, 12, -1 and 3.5 are refused.
TEST(ModelReferenceTest, ReadsTheJSONForms) {
  const std::pair<json, std::string> ok[] = {
      {nullptr, ""}, {"default", "default"}, {"3", "3"}, {"claude-x", "claude-x"}, {3, "3"}, {9, "9"}};
  for (const auto& [value, text] : ok) {
    auto got = modelReference(value);
    ASSERT_TRUE(got) << value.dump();
    EXPECT_EQ(*got, text) << value.dump();
  }
  for (const json& value : {json(0), json(12), json(-1), json(3.5), json(true), json::object(), json::array()}) {
    auto got = modelReference(value);
    ASSERT_FALSE(got) << value.dump();
    EXPECT_EQ(got.error().text(), "model must be an ID, default, or a favorite number 1–9");
  }
}

TEST(ValidateModelFavoritesTest, CountComesBeforeEntries) {
  // Each entry is also invalid by itself, with slot 0 and no model, so the message about the count
  // shows which check runs first.
  std::vector<ModelFavorite> ten(10, ModelFavorite{0, ""});
  EXPECT_EQ(validateModelFavorites(ten).error().text(), "Choose up to nine favorite models");
  EXPECT_TRUE(validateModelFavorites({}));
  // C1 controls count as control characters, other non-ASCII text does not.
  EXPECT_FALSE(validateModelFavorites({{1, "a\xC2\x85" "b"}}));
  // Names that differ only in case may stand in one list.
  EXPECT_TRUE(validateModelFavorites({{1, "modèle"}, {2, "Modèle"}}));
}

class ResolveModelReferenceTest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(openDB());
    ASSERT_NO_FATAL_FAILURE(prepareBaseTables());
    Config c = *config();
    c.agentType = "";
    c.provider = "anthropic";
    c.anthropicModel = "claude-default";
    publishConfig(c);
  }
  // The scope is part of the settings key, so a value counts only for the scope it was stored
  // under.
  void store(const std::string& prefix, const std::string& value) {
    exec("INSERT INTO settings (key, value) VALUES (?, ?)", dbArgs(prefix + newSessionModelScope(), value));
  }
};

TEST_F(ResolveModelReferenceTest, DefaultFavoritesAndIDs) {
  EXPECT_EQ(resolveModelReference("default").value_or("?"), "claude-default");
  store("model_favorites:", R"([{"slot":2,"model":"fav-two"}])");
  EXPECT_EQ(resolveModelReference(" 2 ").value_or("?"), "fav-two");
  auto unset = resolveModelReference("3");
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().text(), "Favorite #3 is not assigned for this provider; use list_models");
  // Only 1 to 9 are favorite numbers in text form; "10" and "0" are taken as model IDs.
  EXPECT_EQ(resolveModelReference("10").value_or("?"), "10");
  EXPECT_EQ(resolveModelReference("0").value_or("?"), "0");
  EXPECT_EQ(resolveModelReference("  some-id ").value_or("?"), "some-id");
  // Refused are empty and blank text, 257 characters, and a control character.
  for (const std::string& bad : {std::string(), std::string("   "), std::string(257, 'm'), std::string("a\x01" "b")})
    EXPECT_EQ(resolveModelReference(bad).error().text(), "Invalid model ID") << bad.size();

  // A stored choice for new sessions goes before the configured model.
  store("new_session_model:", "picked");
  EXPECT_EQ(resolveModelReference("default").value_or("?"), "picked");
}

TEST_F(ResolveModelReferenceTest, AStoredListThatBreaksTheRulesIsAnError) {
  // Both entries claim slot 1, so the whole list is an error, even for a reference that one of
  // them could answer.
  store("model_favorites:", R"([{"slot":1,"model":"a"},{"slot":1,"model":"b"}])");
  EXPECT_FALSE(readModelFavorites(newSessionModelScope()));
  EXPECT_FALSE(resolveModelReference("1"));
}

TEST_F(ResolveModelReferenceTest, OnlyAProjectThatAllowsItSwitches) {
  // Without a project the answer is no, and it must come without an error although the projects
  // table does not exist yet.
  EXPECT_FALSE(sessionAllowsModelSwitch(""));
  EXPECT_FALSE(sessionAllowsModelSwitch("webui:a"));

  ensureProjectsTable(*agentDB());
  ensureSessionPrefsColumns(*agentDB());
  ASSERT_NO_FATAL_FAILURE(
      exec("CREATE TABLE session_template_locks (session_key TEXT PRIMARY KEY, policy TEXT NOT NULL)"));
  auto open = saveProjectWithModelSwitch({.name = "open", .allowModelSwitch = true});
  auto closed = saveProjectWithModelSwitch({.name = "closed"});
  ASSERT_TRUE(open && closed) << (open ? closed.error().text() : open.error().text());
  for (const auto& [key, project] : {std::pair{"webui:in-open", open->id}, {"webui:in-closed", closed->id}}) {
    ASSERT_NO_FATAL_FAILURE(
        exec("INSERT INTO session_meta(session_key, project_id) VALUES(?, ?)", dbArgs(key, project)));
  }
  // The session rows were written with plain SQL, so cached preferences are dropped before the
  // lookups.
  resetSessionPrefsCacheForTesting();
  EXPECT_TRUE(sessionAllowsModelSwitch("webui:in-open"));
  EXPECT_FALSE(sessionAllowsModelSwitch("webui:in-closed"));
}

}  // namespace
}  // namespace kelto
