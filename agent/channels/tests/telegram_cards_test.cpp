// Question cards: their text and buttons, the presses that answer, refuse or find them expired,
// and the reply delivery that turns a card-holding reply into a card.
#include "channels/telegram_cards.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "channels/chat_send.hpp"
#include "channels/telegram_queue.hpp"
#include "core/config.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

AskUserSpec spec(std::vector<AskUserQuestion> questions) { return AskUserSpec{std::move(questions)}; }

// The Bot API calls made, and turns that answer at once.
class CardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = *config();
    Config c = saved_;
    c.telegramAllowedUsers = "111";
    c.agentType = "";
    publishConfig(c);
    ChatSendHooks hooks;
    hooks.tgCall = [this](std::string_view method, const nlohmann::json& p) -> Result<nlohmann::json> {
      std::lock_guard lk(mu_);
      calls_.emplace_back(std::string(method), p);
      return nlohmann::json::object();
    };
    setChatSendHooksForTesting(std::move(hooks));
    TelegramQueueTurns turns;
    turns.standard = [this](const std::string& key, const std::string& prompt, std::int64_t, std::int64_t replyTo) {
      std::lock_guard lk(mu_);
      turns_.push_back(key + "|" + prompt + "|" + std::to_string(replyTo));
      return std::string();
    };
    setTelegramQueueTurnsForTesting(std::move(turns));
    setPendingAskClockForTesting(&clock_);
  }
  void TearDown() override {
    setPendingAskClockForTesting(nullptr);
    setTelegramQueueTurnsForTesting({});
    setChatSendHooksForTesting({});
    publishConfig(saved_);
  }

  std::vector<nlohmann::json> callsOf(std::string_view method) {
    std::lock_guard lk(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& [m, p] : calls_)
      if (m == method) out.push_back(p);
    return out;
  }
  TGCallbackQuery press(std::string data, std::int64_t user = 111, std::int64_t chat = 111) {
    TGCallbackQuery q;
    q.id = "q-" + data;
    q.from.id = user;
    q.chat.id = chat;
    q.messageID = 900;
    q.data = std::move(data);
    return q;
  }
  // The callback data of the card's buttons, in order.
  static std::vector<std::string> buttonData(const nlohmann::json& keyboard) {
    std::vector<std::string> out;
    for (const auto& row : keyboard["inline_keyboard"]) out.push_back(row[0]["callback_data"]);
    return out;
  }

  Config saved_;
  FakeClock clock_;
  std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::json>> calls_;
  std::vector<std::string> turns_;
};

TEST_F(CardTest, TextAndButtons) {
  const AskUserSpec one = spec({{"Which?", "Pick", false, {{"Red", "warm"}, {"Green", ""}, {"Blue", "cold"}}}});
  EXPECT_EQ(tgAskUserText("  Lead text \n", one), "Lead text\n\n❓ Which?\n• Red — warm\n• Blue — cold");
  EXPECT_EQ(tgAskUserText(" ", one), "❓ Which?\n• Red — warm\n• Blue — cold");

  const nlohmann::json keyboard = tgAskUserKeyboard("telegram:111", 111, "", one);
  ASSERT_EQ(keyboard["inline_keyboard"].size(), 3u);
  std::vector<std::string> labels;
  for (const auto& row : keyboard["inline_keyboard"]) {
    EXPECT_EQ(row.size(), 1u);
    labels.push_back(row[0]["text"]);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Red", "Green", "Blue"}));
  const std::vector<std::string> data = buttonData(keyboard);
  for (size_t i = 0; i < data.size(); ++i) {
    const std::string& d = data[i];
    EXPECT_TRUE(d.starts_with("au:") && d.ends_with(":0:" + std::to_string(i))) << d;
    ASSERT_EQ(d.size(), 19u) << d;
    EXPECT_EQ(d.substr(3, 12).find_first_not_of("0123456789abcdef"), std::string::npos) << d;
    EXPECT_EQ(d.substr(3, 12), data[0].substr(3, 12)) << "one card, one id";
  }

  // Two questions: every button carries its question's header, when it has one.
  const std::string sixty = "ש" + std::string(59, 'b');
  const AskUserSpec two = spec({{"Size?", "Size", false, {{"Large", ""}, {sixty + "c", ""}}},
                                {"Colour?", "", false, {{sixty, ""}}}});
  const nlohmann::json both = tgAskUserKeyboard("telegram:111", 111, "", two);
  ASSERT_EQ(both["inline_keyboard"].size(), 3u);
  EXPECT_EQ(both["inline_keyboard"][0][0]["text"], "Size: Large");
  const std::string cut = both["inline_keyboard"][1][0]["text"];
  EXPECT_EQ(runeCount(cut), 60u);
  EXPECT_TRUE(cut.starts_with("Size: ש") && cut.ends_with("b…")) << cut;
  EXPECT_EQ(both["inline_keyboard"][2][0]["text"], sixty) << "sixty characters stay whole";
  EXPECT_TRUE(buttonData(both)[2].ends_with(":1:0"));
}

TEST_F(CardTest, FirstPressAnswersAndRunsTheLabelSecondFindsItExpired) {
  const AskUserSpec s = spec({{"Deploy?", "", false, {{"Yes", "now"}, {"No", ""}}}});
  tgSendAskUser(111, 50, "telegram:111", "Ready.", s);
  const auto sent = callsOf("sendMessage");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["text"], "Ready.\n\n❓ Deploy?\n• Yes — now");
  EXPECT_EQ(sent[0]["reply_to_message_id"], 50);
  EXPECT_EQ(sent[0].count("parse_mode"), 0u);
  const std::string data = buttonData(sent[0]["reply_markup"])[1];

  EXPECT_TRUE(handleAskUserCallback(press(data)));
  EXPECT_EQ(callsOf("answerCallbackQuery").back(), (nlohmann::json{{"callback_query_id", "q-" + data}}));
  EXPECT_EQ(callsOf("editMessageText").back(),
            (nlohmann::json{{"chat_id", 111}, {"message_id", 900}, {"text", "Ready.\n\n❓ Deploy?\n• Yes — now\n\n✅ No"}}));
  EXPECT_EQ(turns_, (std::vector<std::string>{"telegram:111|No|900"}));

  EXPECT_TRUE(handleAskUserCallback(press(data)));
  EXPECT_EQ(callsOf("answerCallbackQuery").back(),
            (nlohmann::json{{"callback_query_id", "q-" + data}, {"show_alert", true}, {"text", std::string(kAskExpired)}}));
  EXPECT_EQ(turns_.size(), 1u);
}

TEST_F(CardTest, PressesThatAreNotAnswers) {
  const AskUserSpec s = spec({{"Deploy?", "", false, {{"Yes", ""}}}});
  const std::string data = buttonData(tgAskUserKeyboard("telegram:111", 111, "", s))[0];
  const std::string id = data.substr(3, 12);

  EXPECT_FALSE(handleAskUserCallback(press("model:x")));
  EXPECT_FALSE(handleAskUserCallback(press("au")));
  // Handled, and left unanswered: a wrong shape or a question or option the card does not have.
  const std::vector<std::string> bad = {"au:abc:1", "au:" + id + ":0:0:0", "au:" + id + ":1:0",
                                       "au:" + id + ":0:1", "au:" + id + ":0:-1"};
  for (const std::string& wrong : bad) EXPECT_TRUE(handleAskUserCallback(press(wrong))) << wrong;
  EXPECT_TRUE(callsOf("answerCallbackQuery").empty());

  // A stranger is refused and the card stays open for the user.
  EXPECT_TRUE(handleAskUserCallback(press(data, 222, 222)));
  EXPECT_EQ(callsOf("answerCallbackQuery").back(),
            (nlohmann::json{{"callback_query_id", "q-" + data}, {"show_alert", true}, {"text", "⛔ Not allowed."}}));
  // A part that is no number reads as 0.
  EXPECT_TRUE(handleAskUserCallback(press("au:" + id + ":x:y")));
  EXPECT_EQ(turns_, (std::vector<std::string>{"telegram:111|Yes|900"}));
}

TEST_F(CardTest, CardsOlderThanAnHourGoWhenTheNextIsMade) {
  const AskUserSpec s = spec({{"Q?", "", false, {{"A", ""}}}});
  const std::string old = buttonData(tgAskUserKeyboard("telegram:111", 111, "", s))[0];
  clock_.advance(30min);
  const std::string younger = buttonData(tgAskUserKeyboard("telegram:111", 111, "", s))[0];
  clock_.advance(31min);
  // Making the next card sweeps the one past an hour.
  (void)tgAskUserKeyboard("telegram:111", 111, "", s);
  EXPECT_TRUE(handleAskUserCallback(press(old)));
  EXPECT_EQ(callsOf("answerCallbackQuery").back()["text"], kAskExpired);
  EXPECT_TRUE(handleAskUserCallback(press(younger)));
  EXPECT_EQ(callsOf("answerCallbackQuery").back().count("text"), 0u);
}

TEST_F(CardTest, RepliesGoAsCardsOrPieces) {
  tgSendReplyChunks(111, 7, "");
  EXPECT_TRUE(callsOf("sendMessage").empty());

  tgSendReplyChunks(111, 7, std::string(4000, 'a') + std::string(4000, 'b') + std::string(1000, 'c'));
  const auto pieces = callsOf("sendMessage");
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], (nlohmann::json{{"chat_id", 111}, {"reply_to_message_id", 7}, {"text", std::string(4000, 'a')}}));
  EXPECT_EQ(pieces[2]["text"], std::string(1000, 'c'));

  tgSendReplyChunks(111, 8,
                    "Pick one:\n<<<ASK_USER\n{\"questions\":[{\"question\":\"Which?\",\"options\":[{\"label\":\"A\"}]}]}"
                    "\nASK_USER>>>");
  const auto card = callsOf("sendMessage").back();
  EXPECT_EQ(card["text"], "Pick one:\n\n❓ Which?");
  EXPECT_EQ(card["reply_to_message_id"], 8);
  ASSERT_EQ(card["reply_markup"]["inline_keyboard"].size(), 1u);
  EXPECT_TRUE(handleAskUserCallback(press(buttonData(card["reply_markup"])[0])));
  EXPECT_EQ(turns_.back(), "telegram:111|A|900");

  // A block that does not parse is plain text.
  const std::string broken = "x <<<ASK_USER not json ASK_USER>>>";
  tgSendReplyChunks(111, 9, broken);
  EXPECT_EQ(callsOf("sendMessage").back()["text"], broken);
}

}  // namespace
}  // namespace kelto
