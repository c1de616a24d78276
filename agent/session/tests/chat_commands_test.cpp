// The web chat commands: the exact first word, the verbose switch there and back, the status
// banner's uptime and engine, and the usage text of a conversation without Claude Code.
#include "session/chat_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "session/session_prefs.hpp"

namespace kelto::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Exercises the web chat's slash commands through handleUIChatSlash, and calls the status banner,
// the uptime format and the usage text directly. Tests that depend on configuration copy the
// current one, set the fields they compare and publish it before asking for the text. Each test
// uses its own session keys.
TEST(ChatCommandsTest, OnlyTheExactFirstWordIsACommand) {
  const std::string help = "**Commands**\n- `/status`";
  const std::string compact = "🗜 Smart compaction is active.";
  // A null prefix means the text is not a command; otherwise the reply must start with the prefix.
  // Leading blanks are skipped, a space or tab ends the word, and what follows it is ignored.
  struct Case {
    std::string text;
    std::optional<std::string> prefix;
  } cases[] = {
      {"/help", help},
      {"  /help me please ", help},
      {"/help\tnow", help},
      {"/HELP", std::nullopt},
      {"/helpme", std::nullopt},
      {"please /help", std::nullopt},
      {"/compact-mode", compact},
      {"/compactmode on", compact},
      {"/compact", std::nullopt},
      {"/status", "🟢 **Ostrabel Agent**\n⏱ Uptime: "},
      {"hello", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = handleUIChatSlash("webui:c", c.text);
    ASSERT_EQ(got.has_value(), c.prefix.has_value()) << c.text;
    if (got) {
      EXPECT_THAT(*got, StartsWith(*c.prefix)) << c.text;
    }
  }
  // The table compares only beginnings, so the whole help text is pinned once here.
  EXPECT_EQ(*handleUIChatSlash("webui:c", "/help"),
            "**Commands**\n- `/status` — agent status (uptime, version, engine, model)\n- `/usage` — token & cost "
            "usage for this session\n- `/qv-verbose` — toggle the full reasoning trail (default: tool names only)\n- "
            "`/compactmode` — smart context reduction (automatic at 55%)\n- `/help` — this list");
}

TEST(ChatCommandsTest, VerboseTogglesThisConversationOnlyAndBack) {
  const std::string on = *handleUIChatSlash("webui:v", "/verbose");
  EXPECT_THAT(on, StartsWith("🔍 Verbose display **on**"));
  EXPECT_TRUE(uiVerboseEnabled("webui:v"));
  EXPECT_FALSE(uiVerboseEnabled("webui:w"));
  // The second spelling flips the same switch that "/verbose" turned on, so the two names share
  // one state per conversation.
  EXPECT_EQ(*handleUIChatSlash("webui:v", "/qv-verbose"), "🔉 Verbose display **off** — shows tool names only.");
  EXPECT_FALSE(uiVerboseEnabled("webui:v"));
}

TEST(ChatCommandsTest, TheBannerNamesTheStandardEngineAndTheDefaultModel) {
  Config c = *config();
  c.agentType = "";
  c.agentName = "Tess";
  c.version = "1.2.3";
  c.anthropicModel = "claude-x";
  publishConfig(c);
  EXPECT_THAT(chatStatusBanner(),
              MatchesRegex("🟢 \\*\\*Ostrabel Agent\\*\\*\n⏱ Uptime: [0-9hms]+\n🔢 Version: `v1\\.2\\.3`\n🤖 Agent: "
                           "`Tess`\n⚙️ Engine: `standard`\n🧠 Model: `claude-x`"));
  // A larger unit keeps the smaller ones even at zero, and hours are not folded into days: 90061 s
  // is 25 * 3600 + 60 + 1, so "25h1m1s".
  struct Case {
    std::chrono::seconds d;
    std::string want;
  } cases[] = {{0s, "0s"}, {45s, "45s"}, {180s, "3m0s"}, {3605s, "1h0m5s"}, {90061s, "25h1m1s"}};
  for (const Case& u : cases) EXPECT_EQ(compactUptime(u.d), u.want);
}

TEST(ChatCommandsTest, UsageWithoutADatabaseCountsNoMessagesAndNamesTheWindowSource) {
  Config c = *config();
  c.agentType = "";
  c.anthropicModel = "claude-sonnet-4-20250514";
  publishConfig(c);
  EXPECT_EQ(renderUsageForSession("webui:u"),
            "📊 Session Usage\n━━━━━━━━━━━━━━━\n🧠 Model: claude-sonnet-4-20250514\n💬 Messages: 0\n📏 Context window: "
            "200.0K tokens (built-in figure for this model family)");
  // With this engine the figures come from the claudeUsage hook; while it is unset the text
  // reports that nothing was recorded.
  c.agentType = "claude-code";
  publishConfig(c);
  EXPECT_EQ(renderUsageForSession("webui:u"), "📊 No usage recorded yet for this session.");
  setChatCommandHooks({.claudeUsage = [](std::string_view) -> std::optional<ChatEngineUsage> {
    return ChatEngineUsage{.inputTokens = 12000, .outputTokens = 500, .cacheReadTokens = 0, .cacheCreateTokens = 0,
                           .turnCount = 3};
  }});
  EXPECT_THAT(renderUsageForSession("webui:u"), HasSubstr("📥 Input: 12.0K tokens\n📤 Output: 500 tokens\n"));
  // The expected cost fits 3 dollars per million input tokens and 15 per million output tokens:
  // 0.036 + 0.0075 = 0.0435.
  EXPECT_THAT(renderUsageForSession("webui:u"), HasSubstr("🔄 Turns: 3\n💰 Est. cost: $0.0435"));
  // The hook is shared by the whole process, so it is cleared to keep these figures out of later
  // tests.
  setChatCommandHooks({});
}

}  // namespace
}  // namespace kelto::testing
