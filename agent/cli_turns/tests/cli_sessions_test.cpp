// CLI session records and the CLI system prompt text.
#include "cli_turns/cli_sessions.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "cli_turns/claude_turn.hpp"
#include "cli_turns/cli_prompt.hpp"
#include "core/config.hpp"
#include "session/tests/session_db_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using kelto::testing::ScopedEnv;
using kelto::testing::TempDir;
using kelto::testing::writeTestFile;

class CLISessionsTest : public testing::SessionDBTest {
 protected:
  std::int64_t row(const std::string& key, const std::string& role) {
    exec("INSERT INTO conversations (session_key, role, content) VALUES ('" + key + "', '" + role + "', 'x')");
    return std::stoll(rows("SELECT MAX(id) FROM conversations").at(0));
  }
};

TEST_F(CLISessionsTest, ResumesOnlyWhenNoRowWasWrittenSinceTheCLIsTurn) {
  const std::string k = "webui:s";
  row(k, "user");
  row(k, "assistant");
  ASSERT_TRUE(storeCLISessionPromptVersion("claude-code", k, "sess-1", 0));
  EXPECT_EQ(cliSessionStateFor("claude-code", k).id, "sess-1");
  // The next user message is stored before the engine runs: resumed.
  row(k, "user");
  EXPECT_EQ(cliSessionForTurn("claude-code", k), "sess-1");
  // An injected row before the next user message: a new session.
  row(k, "assistant");
  row(k, "user");
  EXPECT_EQ(cliSessionForTurn("claude-code", k), "");
  // Other engines keep their own records.
  EXPECT_EQ(cliSessionStateFor("codex-cli", k).id, "");
}

TEST_F(CLISessionsTest, PromptVersionNeverGoesDownAndStaleRecordsReadEmpty) {
  const std::string k = "webui:v";
  row(k, "user");
  ASSERT_TRUE(storeCLISessionPromptVersion("kimi-cli", k, "a", 1));
  ASSERT_TRUE(storeCLISessionPromptVersion("kimi-cli", k, "a", 0));
  EXPECT_EQ(cliSessionStateFor("kimi-cli", k).promptVersion, 1);
  ASSERT_TRUE(storeCLISessionPromptVersion("kimi-cli", k, "b", 0));
  EXPECT_EQ(cliSessionStateFor("kimi-cli", k).promptVersion, 0);
  EXPECT_EQ(rows("SELECT value FROM settings WHERE key='cli-session:kimi-cli:" + k + "'").at(0).find("prompt_version"),
            std::string::npos);

  // A project change makes the record stale; so do a damaged value and a deleted row.
  SessionPrefsChange c;
  c.project = "p1";
  SessionPrefsHooks hooks;
  hooks.projectExists = [](std::string_view) { return true; };
  setSessionPrefsHooks(hooks);
  ASSERT_TRUE(setSessionPrefsWithOptions(k, c));
  EXPECT_EQ(cliSessionStateFor("kimi-cli", k).id, "");
  ASSERT_TRUE(storeCLISessionPromptVersion("kimi-cli", k, "c", 0));
  EXPECT_EQ(cliSessionStateFor("kimi-cli", k).id, "c");
  exec("DELETE FROM conversations");
  EXPECT_EQ(cliSessionStateFor("kimi-cli", k).id, "");
  exec("UPDATE settings SET value='{not json' WHERE key LIKE 'cli-session:%'");
  EXPECT_EQ(cliSessionStateFor("kimi-cli", k).id, "");

  ASSERT_TRUE(storeCLISessionPromptVersion("kimi-cli", k, "", 0));
  EXPECT_TRUE(rows("SELECT value FROM settings WHERE key LIKE 'cli-session:%'").empty());
  setAgentDB(nullptr);
  EXPECT_EQ(storeCLISessionPromptVersion("kimi-cli", k, "d", 0).error().text(), "history database unavailable");
}

TEST_F(CLISessionsTest, SystemPromptTextAndFile) {
  TempDir ws;
  Config cfg = *config();
  cfg.workspaceDir = ws.path();
  cfg.agentName = "Tess";
  cfg.agentRole = "tester";
  cfg.systemPrompt = "";
  publishConfig(cfg);
  writeTestFile(ws.file("TOOLS.md"), std::string(5000, 't'));
  // Nothing to say: no text even though TOOLS.md exists, and no file.
  EXPECT_EQ(cliSystemPromptText("subagent:x", ""), "");
  EXPECT_EQ(*buildClaudeCodeSystemPromptFile("subagent:x", "", ws.path()), "");

  ASSERT_TRUE(makeDirs(ws.file("memory/2026-12-16"), 0700));
  writeTestFile(ws.file("memory/2026-12-14.md"), "older");
  writeTestFile(ws.file("memory/2026-12-15.md"), "day before");
  const std::string text = cliSystemPromptText("webui:p", "EXTRA");
  EXPECT_TRUE(text.starts_with("\n\n## Agent Identity\n- Name: Tess\n- Role: tester\n- Server: ")) << text;
  EXPECT_NE(text.find("## TOOLS.md\n" + std::string(4096, 't') + "\n...(truncated)"), std::string::npos);
  // The folder counts as one of the newest two entries.
  EXPECT_NE(text.find("## Memory: 2026-12-15.md\nday before"), std::string::npos);
  EXPECT_EQ(text.find("older"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n\nEXTRA"));

  auto file = buildClaudeCodeSystemPromptFile("webui:p", "EXTRA", ws.path());
  ASSERT_TRUE(file && !file->empty());
  EXPECT_TRUE(file->find("/kelto-claude-prompt-") != std::string::npos && file->ends_with(".md"));
  EXPECT_EQ(*fileMode(*file), 0600u);
  // Without a folder it goes to the system's temporary one, as TMPDIR names it.
  {
    const TempDir tmp;
    ScopedEnv env;
    env.set("TMPDIR", tmp.path());
    auto inTmp = buildClaudeCodeSystemPromptFile("webui:p", "EXTRA");
    ASSERT_TRUE(inTmp && inTmp->starts_with(tmp.path() + "/kelto-claude-prompt-")) << inTmp.value_or("");
  }

  EXPECT_EQ(kClaudeAskUserInstruction.size(), 745u);
}

TEST_F(CLISessionsTest, FlattenedPromptDropsTheStoredCurrentMessage) {
  Config cfg = *config();
  cfg.systemPrompt = "";
  publishConfig(cfg);
  const std::string k = "webui:g";
  // The tables the history read joins (their own schema steps are not part of this fixture).
  exec("CREATE TABLE IF NOT EXISTS session_template_runs (request_id TEXT, initial_message TEXT)");
  exec("CREATE TABLE IF NOT EXISTS conversation_summaries (id INTEGER PRIMARY KEY, content TEXT)");
  for (const char* col : {"message_kind", "template_input_id"}) {
    if (rows("SELECT name FROM pragma_table_info('conversations') WHERE name=?", dbArgs(col)).empty())
      exec(std::string("ALTER TABLE conversations ADD COLUMN ") + col + " TEXT");
  }
  exec("INSERT INTO conversations (session_key, role, content) VALUES ('" + k + "', 'user', 'now')");
  EXPECT_EQ(buildGeminiPrompt(Context::background(), k, "now"), "now");
  exec("INSERT INTO conversations (session_key, role, content) VALUES ('" + k + "', 'assistant', 'ok')");
  exec("INSERT INTO conversations (session_key, role, content) VALUES ('" + k + "', 'user', 'again')");
  EXPECT_EQ(buildGeminiPrompt(Context::background(), k, "again"),
            "# Conversation so far\nUser: now\n\nAssistant: ok\n\n# Current message\nagain");
}

}  // namespace
}  // namespace kelto
