// Which engine serves a conversation, the model its CLI is given and the API model of a turn.
#include "cli_engines/engine_choice.hpp"

#include <gtest/gtest.h>

#include "session/tests/session_db_fixture.hpp"

namespace kelto {
namespace {

using testing::SessionDBTest;

TEST(CLIEngineForModel, ExactCaseSensitiveNames) {
  struct Case {
    const char* model;
    const char* engine;
  } cases[] = {
      {"codex-cli", "codex-cli"},
      {"codex-cli/gpt-x", "codex-cli"},
      {"kimi-cli", "kimi-cli"},
      {"kimi-code/x", "kimi-cli"},
      {"claudecli", "claude-code"},
      {"claudecli/sonnet", "claude-code"},
      {"gemini-cli", "gemini-cli"},
      {"gemini-cli/x", ""},
      {"Codex-CLI", ""},
      {"kimi-cli/x", ""},
      {"claude-sonnet", ""},
      {"", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(cliEngineForModel(tc.model), tc.engine) << tc.model;
}

class EngineChoiceTest : public SessionDBTest {
 protected:
  void configure(std::string model, std::string agentType) {
    Config c = *config();
    c.anthropicModel = std::move(model);
    c.agentType = std::move(agentType);
    publishConfig(c);
  }
  void setModel(std::string_view key, std::string model) {
    SessionPrefsChange c;
    c.model = std::move(model);
    ASSERT_TRUE(setSessionPrefsWithOptions(key, c));
  }
};

TEST_F(EngineChoiceTest, ConversationModelThenDefaultThenAgentType) {
  configure("claude-sonnet", "claude-code");
  setModel("webui:api", "gpt-5");
  // Its own API model beats the configured CLI engine.
  EXPECT_EQ(sessionCLIEngine("webui:api"), "");
  EXPECT_EQ(sessionCLIModel("webui:api"), "gpt-5");
  // Without a model of its own the configured engine serves it, and names its CLI model.
  EXPECT_EQ(sessionCLIEngine("webui:plain"), "claude-code");
  EXPECT_EQ(sessionCLIModel("webui:plain"), "claudecli");
  EXPECT_EQ(effectiveAPIModel("webui:plain"), "claude-sonnet");

  configure("claudecli/opus", "");
  EXPECT_EQ(sessionCLIEngine("webui:plain"), "claude-code");
  EXPECT_EQ(sessionCLIModel("webui:plain"), "claudecli/opus");
  setModel("webui:codex", "codex-cli/gpt-x");
  EXPECT_EQ(sessionCLIEngine("webui:codex"), "codex-cli");
  EXPECT_EQ(sessionCLIModel("webui:codex"), "codex-cli/gpt-x");
  // Both models are CLI models: no API model.
  EXPECT_EQ(effectiveAPIModel("webui:codex"), "");
  configure("claude-sonnet", "");
  EXPECT_EQ(effectiveAPIModel("webui:codex"), "claude-sonnet");
  EXPECT_EQ(effectiveAPIModel("webui:api"), "gpt-5");
  configure("claude-sonnet", "something-else");
  EXPECT_EQ(sessionCLIEngine("webui:plain"), "");
}

TEST_F(EngineChoiceTest, CodexWindowIsKeptPerConversationAndModel) {
  configure("codex-cli", "");
  EXPECT_EQ(codexWindow("webui:c"), 0);
  EXPECT_EQ(sessionContextWindow("webui:c"), 0);
  rememberCodexWindow("webui:c", 258400);
  EXPECT_EQ(sessionContextWindow("webui:c"), 258400);
  EXPECT_EQ(rows("SELECT value FROM settings WHERE key='codex-window:webui:c:codex-cli'"),
            std::vector<std::string>{"258400"});
  // Another model of the same conversation has no window yet; an unreadable value is none.
  setModel("webui:c", "codex-cli/other");
  EXPECT_EQ(codexWindow("webui:c"), 0);
  exec("INSERT INTO settings (key, value) VALUES ('codex-window:webui:c:codex-cli/other', 'lots')");
  EXPECT_EQ(codexWindow("webui:c"), 0);

  setAgentDB(nullptr);
  rememberCodexWindow("webui:c", 1);
  EXPECT_EQ(codexWindow("webui:c"), 0);
}

}  // namespace
}  // namespace kelto
