/*
 * Checks how a new web conversation is started: which keys are accepted, which model it begins
 * with and what row it leaves in session_meta. The first fixture looks at the scope string alone,
 * which ties a remembered default model to the configured provider. The second prepares a database
 * and goes through createWebUISession, where that scope picks the settings row holding the
 * default. Both steer the code through configure(), which publishes to the shared configuration,
 * so the settings in force are those of the latest call.
 */
#include "webui/session_create.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/tests/agent_db_fixture.hpp"
#include "session/session_prefs.hpp"
#include "session/session_schema.hpp"

namespace kelto {
namespace {

// Changes a copy of the live configuration and publishes it whole, so fields not named here keep
// their values. agentType is emptied, which leaves the provider, address and model as what differs
// between calls.
void configure(const std::string& provider, const std::string& url, const std::string& model = "claude-x") {
  Config c = *config();
  c.agentType = "";
  c.provider = provider;
  c.openaiCompatURL = url;
  c.anthropicModel = model;
  publishConfig(c);
}

class NewSessionScopeTest : public testing::AgentDBTest {};

TEST_F(NewSessionScopeTest, AddressCountsOnlyForCompatibleServers) {
  configure("openai_compat", "http://models.local/v1/");
  const std::string compat = newSessionModelScope();
  EXPECT_EQ(compat.size(), 64u);
  EXPECT_EQ(compat.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Blanks and the closing slash are dropped before the scope is made: this address and the one
  // above give the same scope, while another host gives a new one.
  configure("openai_compat", "  http://models.local/v1  ");
  EXPECT_EQ(newSessionModelScope(), compat);
  configure("openai_compat", "http://other.local/v1");
  EXPECT_NE(newSessionModelScope(), compat);

  configure("openai", "http://models.local/v1");
  const std::string openai = newSessionModelScope();
  configure("openai", "http://other.local/v1");
  EXPECT_EQ(newSessionModelScope(), openai);
  configure("anthropic", "http://other.local/v1");
  EXPECT_NE(newSessionModelScope(), openai);
}

class CreateWebUISessionTest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(openDB());
    ASSERT_NO_FATAL_FAILURE(prepareBaseTables());
    ensureSessionPrefsColumns(*agentDB());
    ASSERT_NO_FATAL_FAILURE(
        exec("CREATE TABLE session_template_locks (session_key TEXT PRIMARY KEY, policy TEXT NOT NULL)"));
    configure("anthropic", "", "claude-default");
    resetSessionPrefsCacheForTesting();
  }
  void TearDown() override {
    resetSessionPrefsCacheForTesting();
    AgentDBTest::TearDown();
  }

  std::vector<std::string> meta(const std::string& key) {
    return rows("SELECT archived, model, project_id, verification FROM session_meta WHERE session_key=?",
                dbArgs(key));
  }
};

TEST_F(CreateWebUISessionTest, RefusesKeysThatAreNoNewWebConversation) {
  // The prefix takes 6 bytes, so 251 more make 257 and are refused, while the 250 below make 256
  // and pass.
  for (std::string key : {std::string("webui:"), std::string("telegram:1"), std::string("webui:a\tb"),
                          "webui:" + std::string(251, 'k')}) {
    auto st = createWebUISession(key, "");
    ASSERT_FALSE(st) << key;
    EXPECT_EQ(st.error().text(), "a new webui conversation key is required") << key;
  }
  EXPECT_TRUE(createWebUISession("webui:" + std::string(250, 'k'), ""));
}

TEST_F(CreateWebUISessionTest, TakesTheScopeDefaultOrTheEngineModel) {
  ASSERT_TRUE(createWebUISession("webui:a", ""));
  EXPECT_EQ(meta("webui:a"), std::vector<std::string>{"0|claude-default||off"});

  // The settings key ends in the scope, so this default applies to the provider configured now.
  exec("INSERT INTO settings (key, value) VALUES (?, 'm-special')",
       dbArgs("new_session_model:" + newSessionModelScope()));
  // A cached read from before the row existed must not hide it.
  (void)getSessionPrefs("webui:b");
  ASSERT_TRUE(createWebUISession("webui:b", ""));
  EXPECT_EQ(meta("webui:b"), std::vector<std::string>{"0|m-special||off"});
  EXPECT_EQ(getSessionPrefs("webui:b").model, "m-special");
}

TEST_F(CreateWebUISessionTest, RefusesKeysAlreadyInUse) {
  exec("INSERT INTO conversations (session_key, role, content) VALUES ('webui:talked', 'user', 'hi')");
  exec("INSERT INTO session_template_locks (session_key, policy) VALUES ('webui:locked', '{}')");
  exec("INSERT INTO session_meta (session_key, model) VALUES ('webui:meta', 'kept')");
  // Each key is present in just one of the three tables, so a lookup that skipped one of them
  // would let its key through.
  for (const char* key : {"webui:talked", "webui:locked", "webui:meta"}) {
    auto st = createWebUISession(key, "");
    ASSERT_FALSE(st) << key;
    EXPECT_EQ(st.error().text(), "conversation already exists") << key;
  }
  EXPECT_EQ(meta("webui:talked"), std::vector<std::string>{});
  EXPECT_EQ(rows("SELECT model FROM session_meta WHERE session_key='webui:meta'"),
            std::vector<std::string>{"kept"});
}

TEST_F(CreateWebUISessionTest, RefusesAnUnknownProject) {
  auto st = createWebUISession("webui:p", "no-such-project");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "an existing destination project is required");
  EXPECT_EQ(meta("webui:p"), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelto
