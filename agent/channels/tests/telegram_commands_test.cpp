// The command word's cleaning, the report texts' pieces, the restart guard's card, presses and
// bound, and the self restart's run-once flag.
#include "channels/telegram_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "channels/chat_send.hpp"
#include "channels/restart_guard.hpp"
#include "channels/telegram_bot.hpp"
#include "channels/tests/config_scope.hpp"
#include "core/config.hpp"
#include "support/eventually.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

TEST(ChatCommandCleaning, OnlyTheBotsMentionOnTheCommandWordGoes) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"  /status@kelto_bot  ", "/status"},
      {"/status@KELTO_Bot", "/status"},
      {"/inject@kelto_bot mail bob@example.com now", "/inject mail bob@example.com now"},
      {"/inject mail bob@example.com now", "/inject mail bob@example.com now"},
      {"/inject check @home first", "/inject check @home first"},
      {"/status@other_bot", "/status@other_bot"},
      {"@kelto_bot /status", "@kelto_bot /status"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanChatCommand(c.in, "kelto_bot"), c.out) << c.in;
}

TEST(ChatCommandTexts, MoneyUptimeAndTheUsageBar) {
  EXPECT_EQ(formatUSD(0.5), "$0.5000");
  EXPECT_EQ(formatUSD(12.5), "$12.50");
  EXPECT_EQ(formatUSD(250), "$250");
  EXPECT_EQ(formatUSD(-0.25), "$-0.2500");

  EXPECT_EQ(formatUptime(25h + 3min + 59s), "1d 1h 3m");
  EXPECT_EQ(formatUptime(59min + 59s), "59m");
  EXPECT_EQ(formatUptime(2h), "2h 0m");

  auto cells = [](const std::string& bar, std::string_view cell) {
    size_t n = 0;
    for (size_t at = bar.find(cell); at != std::string::npos; at = bar.find(cell, at + cell.size())) ++n;
    return n;
  };
  const std::string quarter = usageBar(25.0);
  EXPECT_EQ(cells(quarter, "█"), 5u);
  EXPECT_EQ(cells(quarter, "░"), 15u);
  EXPECT_EQ(cells(usageBar(4.9), "█"), 0u);
  EXPECT_EQ(cells(usageBar(250.0), "█"), 20u);
  EXPECT_EQ(runeCount(usageBar(250.0)), 20u);

  const std::string help = renderHelp();
  EXPECT_EQ(split(help, "\n").size(), 30u);
  EXPECT_TRUE(help.starts_with("📚 Available commands\n\n"));
}

TEST(ChatCommandTexts, StatusNamesThePersonaSourceModeAudienceAndAdmins) {
  ConfigScope scope([](Config& c) {
    c.agentName = "Tess";
    c.version = "1.2.3";
    c.anthropicModel = "";
    c.effort = "high";
    c.telegramAdminUsers = "";
    c.telegramAllowedUsers = "5, 7";
    c.telegramUserPersonas = {{"9", "tech"}};
    c.telegramChatPersonas = {{"-100", "ops"}};
    c.telegramChatModes = {{"-100", "out_of_band"}};
    c.telegramChatAudiences = {{"-100", "everyone"}, {"-200", "Everyone"}};
  });
  EXPECT_EQ(renderStatus(-100, 9),
            "🤖 Tess (v1.2.3)\n🧠 model: (unset)\n⚡ effort: high\n🎭 persona: ops (chat lock)\n🔐 mode: out_of_band\n"
            "🚪 audience: open (everyone)\n👥 admins: [5 7]");
  const std::string other = renderStatus(-200, 9);
  EXPECT_NE(other.find("🎭 persona: tech (user override)\n🔐 mode: inline\n🚪 audience: closed\n"), std::string::npos)
      << other;
  EXPECT_NE(renderStatus(-200, 10).find("🎭 persona: default (implicit)"), std::string::npos);
}

// Records the Bot API calls; sendMessage answers a message id.
class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetRestartGuardForTesting();
    ChatSendHooks hooks;
    hooks.tgCall = [this](std::string_view method, const nlohmann::json& p) -> Result<nlohmann::json> {
      std::lock_guard lk(mu_);
      calls_.emplace_back(std::string(method), p);
      return nlohmann::json{{"ok", true}, {"result", {{"message_id", 900 + static_cast<int>(calls_.size())}}}};
    };
    setChatSendHooksForTesting(std::move(hooks));
  }
  void TearDown() override {
    setChatSendHooksForTesting({});
    resetRestartGuardForTesting();
  }
  std::vector<std::pair<std::string, nlohmann::json>> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<nlohmann::json> callsOf(std::string_view method) {
    std::vector<nlohmann::json> out;
    for (auto& [m, p] : calls())
      if (m == method) out.push_back(p);
    return out;
  }
  // Waits for the n-th card and answers its id.
  std::string cardID(size_t n) {
    EXPECT_TRUE(eventually([&] { return callsOf("sendMessage").size() > n; }, 10s, 1ms));
    const auto sent = callsOf("sendMessage");
    if (sent.size() <= n) return "";
    const std::string data = sent[n]["reply_markup"]["inline_keyboard"][0][0]["callback_data"];
    return data.substr(5);
  }
  static TGCallbackQuery pressOf(std::string data, std::int64_t from, std::string text = "card") {
    TGCallbackQuery q;
    q.id = "q";
    q.from.id = from;
    q.from.firstName = " Ada ";
    q.messageID = 77;
    q.chat.id = 111;
    q.messageText = std::move(text);
    q.data = std::move(data);
    return q;
  }

  ConfigScope admins_{[](Config& c) {
    c.telegramAdminUsers = "111";
    c.telegramAllowedUsers = "111,222";
  }};
  std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::json>> calls_;
};

TEST_F(GuardTest, CardArgumentsAreCutOnACharacterAndMadeValid) {
  std::string decision;
  // 399 ASCII bytes and a two-byte letter: the letter would straddle the 400-byte cut.
  const std::string input = std::string(399, 'a') + "é" + "\xff";
  std::thread waiter([&] { decision = awaitRestartGuard(Context::background(), 111, 5, "shell", input); });
  const std::string id = cardID(0);
  const std::string text = callsOf("sendMessage")[0]["text"];
  EXPECT_TRUE(validUTF8(text));
  EXPECT_NE(text.find("Args: `" + std::string(399, 'a') + "…`"), std::string::npos) << text;
  EXPECT_TRUE(handleRestartGuardCallback(pressOf("rg:n:" + id, 111)));
  waiter.join();
  EXPECT_EQ(decision, kRestartGuardDenied);

  // Invalid bytes within the cut become U+FFFD.
  std::thread again([&] { decision = awaitRestartGuard(Context::background(), 111, 5, "shell", "{\xff}"); });
  const std::string next = cardID(1);
  EXPECT_NE(callsOf("sendMessage")[1]["text"].get<std::string>().find("Args: `{\uFFFD}`"), std::string::npos);
  EXPECT_TRUE(handleRestartGuardCallback(pressOf("rg:y:" + next, 111)));
  again.join();
  EXPECT_EQ(decision, kRestartGuardApproved);
  // Approved once: no further card.
  EXPECT_EQ(awaitRestartGuard(Context::background(), 111, 6, "shell", "{}"), kRestartGuardApproved);
  EXPECT_EQ(callsOf("sendMessage").size(), 2u);
}

TEST_F(GuardTest, PressesOfOtherShapesStrangersAndLateOnes) {
  std::string decision;
  std::thread waiter([&] { decision = awaitRestartGuard(Context::background(), 111, 5, "shell", "{}"); });
  const std::string id = cardID(0);

  EXPECT_FALSE(handleRestartGuardCallback(pressOf("", 111)));
  EXPECT_FALSE(handleRestartGuardCallback(pressOf("rg:", 111)));
  EXPECT_FALSE(handleRestartGuardCallback(pressOf("ap:y:" + id, 111)));
  EXPECT_TRUE(handleRestartGuardCallback(pressOf("rg:x:" + id, 111)));
  EXPECT_TRUE(handleRestartGuardCallback(pressOf("rg:yy:" + id, 111)));
  EXPECT_TRUE(callsOf("answerCallbackQuery").empty()) << "other letters are not answered";

  EXPECT_TRUE(handleRestartGuardCallback(pressOf("rg:y:" + id, 222)));
  ASSERT_EQ(callsOf("answerCallbackQuery").size(), 1u);
  EXPECT_EQ(callsOf("answerCallbackQuery")[0],
            (nlohmann::json{{"callback_query_id", "q"}, {"text", "⛔ Only admins can approve."}, {"show_alert", true}}));

  EXPECT_TRUE(handleRestartGuardCallback(pressOf("rg:y:" + id, 111, "the card")));
  waiter.join();
  EXPECT_EQ(decision, kRestartGuardApproved);
  const auto edits = callsOf("editMessageText");
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0], (nlohmann::json{{"chat_id", 111}, {"message_id", 77}, {"text", "the card\n\n✅ APPROVED by Ada"}}));
  EXPECT_EQ(callsOf("answerCallbackQuery").back()["text"], "✅ approved");

  EXPECT_TRUE(handleRestartGuardCallback(pressOf("rg:n:" + id, 111)));
  EXPECT_EQ(callsOf("answerCallbackQuery").back(), (nlohmann::json{{"callback_query_id", "q"}, {"text", "Already resolved."}}));
}

TEST_F(GuardTest, AWaitEndsDeniedWhenItsTurnStopsOrTheLimitPasses) {
  CancelableContext turn = withCancel(Context::background());
  std::string decision;
  std::thread waiter([&] { decision = awaitRestartGuard(turn.ctx, 111, 5, "shell", "{}"); });
  (void)cardID(0);
  turn.cancel();
  waiter.join();
  EXPECT_EQ(decision, kRestartGuardDenied);
  auto edits = callsOf("editMessageText");
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0]["message_id"], 901);
  EXPECT_TRUE(edits[0]["text"].get<std::string>().ends_with("\n\n⌛ EXPIRED")) << edits[0];

  EXPECT_EQ(awaitRestartGuard(Context::background(), 111, 5, "shell", "{}", 20ms), kRestartGuardDenied);
  EXPECT_EQ(callsOf("editMessageText").size(), 2u);
}

TEST_F(GuardTest, AnAdministratorOffTheAllowedListPassesTheAccessTest) {
  ConfigScope adminOnly([](Config& c) {
    c.telegramAdminUsers = "111";
    c.telegramAllowedUsers = "222";
  });
  // Past the access test the press meets the two-factor gate, which reads as on here.
  handleTGCallback(pressOf("rg:y:abc", 111));
  handleTGCallback(pressOf("rg:y:abc", 333));
  const auto answers = callsOf("answerCallbackQuery");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["text"], "2FA required. Send /2fa CODE in a private chat.");
  EXPECT_EQ(answers[1]["text"], "⛔ Not allowed.");
}

TEST_F(GuardTest, WithoutAdministratorsNothingWaits) {
  ConfigScope none([](Config& c) {
    c.telegramAdminUsers = " ";
    c.telegramAllowedUsers = "*";
  });
  EXPECT_EQ(awaitRestartGuard(Context::background(), 111, 5, "shell", "{}"), kRestartGuardDenied);
  const auto sent = callsOf("sendMessage");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["text"], "⛔ Restart guard: no Telegram administrators are configured; tool call refused.");
}

TEST(SelfRestart, RunsOnceAndExitsAfterItsDelay) {
  resetRestartGuardForTesting();
  std::atomic<int> exits{0};
  setSelfRestartExitForTesting([&] { ++exits; });
  EXPECT_TRUE(scheduleSelfRestart());
  EXPECT_FALSE(scheduleSelfRestart());
  EXPECT_EQ(exits.load(), 0);
  EXPECT_TRUE(eventually([&] { return exits.load() == 1; }, 10s, 10ms));
  EXPECT_FALSE(scheduleSelfRestart());
  setSelfRestartExitForTesting({});
  resetRestartGuardForTesting();
}

}  // namespace
}  // namespace kelto
