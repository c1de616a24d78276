// Claude Code session ids and files, the executable search, the model flag and the usage reader.
#include "cli_engines/claude_code.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "cli_engines/cli_binaries.hpp"
#include "cli_engines/cli_schema.hpp"
#include "core/config.hpp"
#include "session/tests/session_db_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using kelto::testing::ScopedEnv;
using kelto::testing::TempDir;
using kelto::testing::writeTestFile;

// Checks how a conversation maps to a Claude Code session id and its files, and how the program,
// the model flag and the token usage are found. Tests that depend on HOME, PATH or the data folder
// point them at temporary folders through ScopedEnv, so they see the files they wrote themselves.
// The usage test runs on the agent database of its fixture.
TEST(ClaudeSessionUUID, NameIsKeyAndGenerationsJoinedByNul) {
  TempDir data;
  ScopedEnv env;
  env.set("XDG_DATA_HOME", data.path());
  const Uuid ns = *parseUUID("6b62a3a0-5d31-4f9f-a4c4-2026051817d3");
  // The explicit length keeps the trailing NULs, which a plain C string would lose: seven
  // characters of key and two NULs make 9.
  EXPECT_EQ(sessionUUIDForKey("webui:a", ""), uuidV5(ns, std::string("webui:a\0\0", 9)));
  // The literal is split before the 3 because "\03" would be read as a single octal escape.
  EXPECT_EQ(sessionUUIDForKey("webui:a", "3"), uuidV5(ns, std::string("webui:a\0\0" "3", 10)));
  EXPECT_EQ(sessionUUIDForKey("", "3"), "");
  // Without separators these two would collide.
  EXPECT_NE(sessionUUIDForKey("X", "12"), sessionUUIDForKey("X1", "2"));
  EXPECT_NE(sessionUUIDForKey("webui:a", ""), sessionUUIDForKey("webui:b", ""));
  EXPECT_EQ(sessionUUIDForKey("webui:a", "").size(), 36u);
}

// The count of dashes is what matters here. In "/home/\U0001F600x" the slash before the emoji
// gives one dash and the emoji two, hence "-home---x"; a stray byte that is not UTF-8 gives one.
// That literal is split so that the b is not taken as a further hex digit.
TEST(ClaudeSessionFiles, FolderIsNamedAsTheCLINamesIt) {
  // Every character but an ASCII letter, digit or "-" becomes "-"; beyond the basic plane, two.
  const std::pair<std::string, std::string> cases[] = {
      {"/home/first.last", "-home-first-last"},
      {"/home/first.last_y", "-home-first-last-y"},
      {"/srv/a-b/C9", "-srv-a-b-C9"},
      {"/home/my user", "-home-my-user"},
      {"/home/jos\u00e9", "-home-jos-"},
      {"/home/\u65e5\u672c", "-home---"},
      {"/home/\U0001F600x", "-home---x"},
      {"/home/a\xff" "b", "-home-a-b"},
  };
  for (const auto& [home, folder] : cases) EXPECT_EQ(claudeProjectFolderName(home), folder) << home;
}

TEST(ClaudeSessionFiles, ExistenceAndResetTouchOnlyTheConversationsFiles) {
  TempDir home;
  ScopedEnv env;
  env.set("HOME", home.path());
  const std::string dir = claudeSessionDir();
  EXPECT_EQ(dir, home.path() + "/.claude/projects/" + claudeProjectFolderName(home.path()));
  ASSERT_TRUE(makeDirs(dir, 0700));
  const std::string other = home.path() + "/.claude/projects/-elsewhere";
  ASSERT_TRUE(makeDirs(other, 0700));

  EXPECT_FALSE(claudeSessionFileExists("u1"));
  // These two files of u1 make up the count of 2 that the reset reports; u2 and the u1 in the
  // other folder must not add to it.
  writeTestFile(dir + "/u1.jsonl", "{}");
  writeTestFile(dir + "/u1.json", "{}");
  writeTestFile(dir + "/u2.jsonl", "{}");
  writeTestFile(other + "/u1.jsonl", "{}");
  EXPECT_TRUE(claudeSessionFileExists("u1"));
  EXPECT_FALSE(claudeSessionFileExists(""));
  // This path leads to a file that exists, so the refusal comes from the form of the id and not
  // from a missing file.
  EXPECT_FALSE(claudeSessionFileExists("../-elsewhere/u1"));

  auto reset = resetClaudeCodeSessions("u1");
  ASSERT_TRUE(reset) << reset.error().text();
  EXPECT_EQ(reset->removed, 2);
  EXPECT_EQ(reset->message, "Claude CLI sessions reset — next message starts a fresh context.");
  // Another conversation's session and sessions in other project folders stay.
  EXPECT_TRUE(fileExists(dir + "/u2.jsonl"));
  EXPECT_TRUE(fileExists(other + "/u1.jsonl"));
  // With nothing left to remove a reset is an error, not a success with a count of 0.
  auto none = resetClaudeCodeSessions("u1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no Claude CLI sessions found to reset");

  // u2.jsonl is still on disk, so both answers below come from the empty HOME alone.
  env.set("HOME", "");
  EXPECT_EQ(resetClaudeCodeSessions("u2").error().text(), "$HOME is empty");
  EXPECT_FALSE(claudeSessionFileExists("u2"));
}

TEST(FindClaudeBinary, ExplicitPathIsFinalThenHomeFolders) {
  TempDir home;
  ScopedEnv env;
  // PATH names an entry that does not exist, so a claude installed on the test machine cannot be
  // picked up.
  env.set("HOME", home.path()).set("PATH", home.file("nothing")).set("XDG_DATA_HOME", home.path());
  ASSERT_TRUE(makeDirs(home.file(".local/bin"), 0755));
  const std::string local = home.file(".local/bin/claude");
  writeTestFile(local, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(local.c_str(), 0755), 0);
  const std::string plain = home.file("plain");
  writeTestFile(plain, "x");
  ASSERT_EQ(::chmod(plain.c_str(), 0644), 0);

  // An explicit path that is a folder, missing or not executable: none, and nothing else is tried.
  for (const std::string& bad : {home.path(), home.file("missing"), plain}) {
    // The executable in .local/bin is there throughout, so finding nothing proves that a bad
    // explicit path stops the search.
    env.set("CLAUDE_CLI_PATH", bad);
    EXPECT_EQ(findClaudeBinary(), std::nullopt) << bad;
  }
  env.set("CLAUDE_CLI_PATH", local);
  EXPECT_EQ(findClaudeBinary(), local);
  env.unset("CLAUDE_CLI_PATH");
  EXPECT_EQ(findClaudeBinary(), local);
}

// The expected values show the steps: the part up to the first slash goes, as in "a/b/claude-x",
// known families shrink to their short name, an unknown Claude name keeps its case, and engine
// names and other families give "".
TEST(NormalizeClaudeCLIModel, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"  ", ""},
      {"claudecli", ""},
      {"Claude-Code", ""},
      {"CLAUDE-CLI", ""},
      {"claudecli/claude-opus-4", "opus"},
      {"claudecli/Haiku", "haiku"},
      {" sonnet ", "sonnet"},
      {"claudecli/Claude-Next-5", "Claude-Next-5"},
      {"gpt-5", ""},
      {"a/b/claude-x", "b/claude-x"},
  };
  for (const auto& tc : cases) EXPECT_EQ(normalizeClaudeCLIModel(tc.in), tc.out) << tc.in;
}

class ClaudeUsageTest : public testing::SessionDBTest {};

TEST_F(ClaudeUsageTest, RowsAreReadWithTheModelsWindow) {
  initClaudeCodeUsageSchema(*agentDB());
  initClaudeCodeUsageSchema(*agentDB());  // repeatable
  EXPECT_FALSE(getClaudeSessionUsage("webui:none"));
  EXPECT_FALSE(getClaudeSessionUsage(""));

  // The NULL session id must read back as "", and no update time is given, so the non-empty one
  // expected below has to come from elsewhere than this insert.
  exec("INSERT INTO claude_session_usage (session_key, session_uuid, model, input_tokens, output_tokens, "
       "turn_count) VALUES ('webui:a', NULL, 'claude-sonnet-4-5', 20000, 7, 3)");
  auto u = getClaudeSessionUsage("webui:a");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->sessionUUID, "");
  EXPECT_EQ(u->inputTokens, 20000);
  EXPECT_EQ(u->turnCount, 3);
  EXPECT_FALSE(u->lastUpdated.empty());
  ASSERT_GT(u->contextWindow, 0);
  // The value is a fraction and counts input tokens only: a window of 200000 would give 0.1, not
  // 10.
  EXPECT_DOUBLE_EQ(u->windowPct, 20000.0 / u->contextWindow);

  // The row was readable a moment ago; without a database the reader must give nothing instead of
  // failing.
  setAgentDB(nullptr);
  EXPECT_FALSE(getClaudeSessionUsage("webui:a"));
}

}  // namespace
}  // namespace kelto
