// The Telegram bot's own commands against the fake Bot API: the / menu, the reports, admin-only
// commands, stop, the restart guard's card after a start, and the self restart.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "channel_turns.hpp"
#include "telegram_chat.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::int64_t kOther = 222;

class TelegramCommandsTest : public TelegramChatTest {
 protected:
  Json extraConfig() const override {
    return {{"telegram_allowed_users", "111,222"}, {"telegram_admin_users", "111"}, {"agent_name", "Tess"}};
  }
  std::string textAt(size_t n) { return sentAt(n).value("text", ""); }
  bool waitEdit(std::string_view suffix) {
    return eventually(
        [&] {
          for (const Json& e : bot->calls("editMessageText"))
            if (e.value("text", "").ends_with(suffix)) return true;
          return false;
        },
        20s, 10ms);
  }
};

TEST_F(TelegramCommandsTest, MenuReportsAndRefusalsAnswerWithoutATurn) {
  ASSERT_TRUE(agent->waitForLog("[telegram] registered 24 bot commands for / menu", 20s)) << agent->log();
  const auto menus = bot->calls("setMyCommands");
  ASSERT_EQ(menus.size(), 1u);
  const Json& commands = menus[0]["commands"];
  ASSERT_EQ(commands.size(), 24u);
  EXPECT_EQ(commands[0], (Json{{"command", "help"}, {"description", "📚 Show all available commands"}}));
  EXPECT_EQ(commands[23]["command"], "clearqueue");

  say(1, "/status", 5);
  const Json status = sentAt(0);
  EXPECT_EQ(status["reply_to_message_id"], 5);
  const std::string text = status.value("text", "");
  EXPECT_THAT(text, StartsWith("🤖 Tess (v"));
  for (const char* line : {"\n🧠 model: claude-test\n", "\n⚡ effort: (default)\n", "\n🎭 persona: default (implicit)\n",
                           "\n🔐 mode: inline\n", "\n🚪 audience: closed\n"})
    EXPECT_THAT(text, HasSubstr(line));
  EXPECT_TRUE(text.ends_with("\n👥 admins: [111]")) << text;

  say(2, "/help", 6);
  const std::string help = textAt(1);
  EXPECT_THAT(help, StartsWith("📚 Available commands\n\nPersona (response style):\n"));
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 29) << help;
  EXPECT_TRUE(help.ends_with("\n  /help                 — this message"));

  // The bot's mention on the command word, in any letter case, is the same command.
  say(3, "/status@Kelto_Test_Bot", 7);
  EXPECT_EQ(textAt(2), text);

  say(4, "/restart", 8, kOther);
  EXPECT_EQ(textAt(3), "⛔ Only admins can run that command.");
  say(5, "/stop", 9, kOther);
  EXPECT_EQ(textAt(4), "💤 Nothing to stop — no turn is running right now.");
  say(6, "/inject", 10);
  EXPECT_EQ(textAt(5), "Usage: /inject <hint text>\nExample: /inject stop, just summarise what you have so far");
  EXPECT_TRUE(modelRequests().empty());

  // Another letter case, or letters appended, is no command: an ordinary turn.
  fake->route("POST", std::string(anthropic::kMessagesPath), {said("a turn"), said("another turn")});
  say(7, "/Status", 11);
  EXPECT_EQ(textAt(6), "a turn");
  say(8, "/statusx", 12);
  // It may queue behind the ending turn; either way the model gets it.
  EXPECT_TRUE(eventually([&] { return !sent().empty() && sent().back().value("text", "") == "another turn"; }, 20s,
                         10ms))
      << agent->log();
  const auto requests = modelRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(lastUserText(requests[1]), HasSubstr("/statusx"));
}

TEST_F(TelegramCommandsTest, TheFirstToolCallAfterAStartWaitsForAnAdministrator) {
  fake->route("POST", std::string(anthropic::kMessagesPath),
              {blocks({toolUse("toolu_1", "shell", {{"command", "echo guarded-run"}})}, "tool_use"), said("done"),
               blocks({toolUse("toolu_2", "shell", {{"command", "echo free-run"}})}, "tool_use"), said("done again")});
  say(1, "run it", 5);
  ASSERT_TRUE(eventually([&] { return guardCards().size() == 1; }, 20s, 10ms)) << agent->log();
  const Json card = guardCards()[0];
  EXPECT_THAT(card.value("text", ""),
              StartsWith("⏸️ *Restart guard* — first tool call after a restart.\nTool: `shell`\nArgs: `"));
  EXPECT_EQ(card["parse_mode"], "Markdown");
  EXPECT_EQ(card["reply_to_message_id"], 5);
  const Json& row = card["reply_markup"]["inline_keyboard"][0];
  ASSERT_EQ(row.size(), 2u);
  const std::string yes = row[0]["callback_data"];
  ASSERT_EQ(yes.size(), 15u) << yes;
  EXPECT_EQ(yes.substr(0, 5), "rg:y:");
  EXPECT_EQ(yes.substr(5).find_first_not_of("0123456789abcdef"), std::string::npos) << yes;
  EXPECT_EQ(row[1]["callback_data"], "rg:n:" + yes.substr(5));

  // A user who is no administrator cannot answer; the call keeps waiting.
  press(2, kOther, yes);
  ASSERT_TRUE(bot->waitForCalls("answerCallbackQuery", 1, 15s));
  EXPECT_EQ(bot->calls("answerCallbackQuery")[0],
            (Json{{"callback_query_id", "cb-2"}, {"show_alert", true}, {"text", "⛔ Only admins can approve."}}));
  EXPECT_EQ(modelRequests().size(), 1u);

  press(3, kChat, yes, 1001, card.value("text", ""));
  ASSERT_TRUE(waitEdit("\n\n✅ APPROVED by U111")) << agent->log();
  EXPECT_EQ(textAt(0), "done");
  const Json result = modelRequests().at(1)["messages"].back()["content"][0];
  EXPECT_THAT(result.value("content", ""), HasSubstr("guarded-run"));

  // Approved once: later calls run without a card.
  say(4, "again", 6);
  EXPECT_EQ(textAt(1), "done again");
  EXPECT_EQ(guardCards().size(), 1u);
  press(5, kChat, yes);
  ASSERT_TRUE(eventually([&] { return bot->calls("answerCallbackQuery").size() == 3; }, 15s, 10ms));
  EXPECT_EQ(bot->calls("answerCallbackQuery")[2], (Json{{"callback_query_id", "cb-5"}, {"text", "Already resolved."}}));
}

TEST_F(TelegramCommandsTest, StopEndsATurnWaitingAtTheGuard) {
  fake->route("POST", std::string(anthropic::kMessagesPath),
              {blocks({toolUse("toolu_1", "shell", {{"command", "echo never"}})}, "tool_use"), said("after stop")});
  say(1, "run it", 5);
  ASSERT_TRUE(eventually([&] { return guardCards().size() == 1; }, 20s, 10ms)) << agent->log();
  say(2, "/stop", 6, kOther);
  EXPECT_EQ(textAt(0), "⛔ Stopped. (Cancelled the running turn.)");
  ASSERT_TRUE(waitEdit("\n\n⌛ EXPIRED")) << agent->log();
  // The stopped turn ran no tool and asked the model nothing more.
  ASSERT_TRUE(fake->waitIdle(5s));
  EXPECT_EQ(modelRequests().size(), 1u);
}

TEST_F(TelegramCommandsTest, RestartExitsCleanlyOnceAfterTwoSeconds) {
  say(1, "/restart", 5);
  EXPECT_EQ(textAt(0), "🔄 Restarting in 2s…");
  const auto asked = std::chrono::steady_clock::now();
  say(2, "/restart", 6);
  EXPECT_EQ(textAt(1), "ℹ Restart already in progress.");
  const auto status = agent->waitExit(10s);
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(status) << agent->log();
  EXPECT_TRUE(status->success()) << agent->log();
  EXPECT_GE(took, 1500ms);
  EXPECT_LE(took, 4s);
  EXPECT_THAT(agent->log(), HasSubstr("[kelto-agent] stopped"));
}

class TelegramNoAdminsTest : public TelegramChatTest {
 protected:
  Json extraConfig() const override { return {{"telegram_allowed_users", "*"}, {"telegram_admin_users", ""}}; }
};

TEST_F(TelegramNoAdminsTest, WithoutAdministratorsTheGuardRefusesAtOnce) {
  fake->route("POST", std::string(anthropic::kMessagesPath),
              {blocks({toolUse("toolu_1", "shell", {{"command", "echo refused"}})}, "tool_use"), said("gave up")});
  say(1, "run it", 5);
  EXPECT_EQ(sentAt(0).value("text", ""),
            "⛔ Restart guard: no Telegram administrators are configured; tool call refused.");
  EXPECT_EQ(sentAt(1).value("text", ""), "⏹️ Tool cancelled by admin.");
  EXPECT_EQ(sentAt(2).value("text", ""), "gave up");
  EXPECT_TRUE(guardCards().empty());
  const Json result = modelRequests().at(1)["messages"].back()["content"][0];
  EXPECT_EQ(result.value("content", ""), "Tool call was cancelled by admin (restart guard).");
}

}  // namespace
}  // namespace kelto::testing
