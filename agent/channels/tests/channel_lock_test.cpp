// The agent lock on Telegram and Parlowick, with the send calls recorded, and the Bot API photo
// upload against the fake Bot API.
#include "channels/channel_lock.hpp"

#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/telegram_dialect.hpp"
#include "ops/tests/lock_fixture.hpp"
#include "support/scoped_env.hpp"

namespace kelto {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kChannelUnlocked;
using testing::kLockedPrompt;
using ::testing::Not;
using ::testing::SizeIs;
namespace tg = testing::telegram;

constexpr std::string_view kLockToken = "123456:SECRET-bot-token";

struct Sent {
  std::string where{};  // "telegram:<chat>" or "parlowick:<channel>/<root>"
  std::string text{};
  std::int64_t replyTo = 0;
  std::string file{};  // uploads only
};

class BotLock : public testing::LockDBTest {
 protected:
  void SetUp() override {
    testing::LockDBTest::SetUp();
    setChatSendHooksForTesting({
        .tgCall = [this](std::string_view method, const nlohmann::json& p) -> Result<nlohmann::json> {
          EXPECT_EQ(method, "sendMessage");
          record({"telegram:" + std::to_string(p.at("chat_id").get<std::int64_t>()), p.at("text"),
                  p.at("reply_to_message_id").get<std::int64_t>()});
          return nlohmann::json::object();
        },
        .pwPostMessage =
            [this](ParlowickState*, std::string_view channel, std::string_view text, std::string_view root) {
              record({pwWhere(channel, root), std::string(text)});
            },
        .pwUploadAndPost = [this](ParlowickState*, std::string_view channel, std::string_view file,
                                  std::string_view, std::string_view text, std::string_view root) -> Status {
          if (failUploads) return fail("upload refused");
          record({pwWhere(channel, root), std::string(text), 0, std::string(file)});
          return {};
        },
    });
  }
  void TearDown() override {
    setChatSendHooksForTesting({});
    testing::LockDBTest::TearDown();
  }

  static std::string pwWhere(std::string_view channel, std::string_view root) {
    return "parlowick:" + std::string(channel) + "/" + std::string(root);
  }
  void record(Sent s) {
    std::lock_guard lk(mu);
    sent.push_back(std::move(s));
  }
  std::vector<Sent> take() {
    std::lock_guard lk(mu);
    return std::exchange(sent, {});
  }
  void setToken(std::string token) {
    Config c = *config();
    c.telegramToken = std::move(token);
    publishConfig(c);
  }

  std::mutex mu;
  std::vector<Sent> sent;
  bool failUploads = false;
};

TEST(BotCommandFilter, OnlyLockHelpAndTwoFactorWordsPass) {
  for (const char* text : {"/lock", "/qv-lock", "/unlock 123456", "/qv-unlock", "/2fa 123456", "/help",
                           "/qv-help", "/HELP", "/Unlock@KeltoBot 123456", "/lock@kelto_bot"})
    EXPECT_TRUE(lockBotCommandPasses(text)) << text;
  for (const char* text : {"/update", "/inject hi", "/model gpt", "/lockdown", "/helpme", "/", "/@help"})
    EXPECT_FALSE(lockBotCommandPasses(text)) << text;
}

TEST_F(BotLock, TelegramUnlocksOneChatAndHoldsOtherCommandsOfLockedChats) {
  ASSERT_NO_FATAL_FAILURE(engaged());
  EXPECT_TRUE(lockTelegramGate(42, "hello", 7));
  EXPECT_TRUE(lockTelegramGate(42, code(), 8));
  EXPECT_TRUE(lockTelegramGate(43, "hello", 9));
  auto s = take();
  ASSERT_THAT(s, SizeIs(3));
  EXPECT_EQ(s[0].text, kLockedPrompt);
  EXPECT_EQ(s[0].replyTo, 7);
  EXPECT_EQ(s[1].text, kChannelUnlocked);
  EXPECT_EQ(s[2].where, "telegram:43");
  EXPECT_EQ(s[2].text, kLockedPrompt);

  // The unlocked chat runs as usual, every slash command included.
  EXPECT_FALSE(lockTelegramGate(42, "hello", 10));
  EXPECT_FALSE(lockTelegramGate(42, "/update", 11));
  // On the locked chat help passes, other commands get the prompt and count as no code attempt.
  EXPECT_FALSE(lockTelegramGate(43, " /help", 12));
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(lockTelegramGate(43, "/update " + wrongCode(), 13));
  s = take();
  ASSERT_THAT(s, SizeIs(6));
  for (const Sent& one : s) EXPECT_EQ(one.text, kLockedPrompt);
  EXPECT_TRUE(lockTelegramGate(43, code(), 14));
  EXPECT_EQ(take().at(0).text, kChannelUnlocked);
}

TEST_F(BotLock, ParlowickChannelsAreUnlockedOneByOneInTheirThread) {
  ASSERT_NO_FATAL_FAILURE(engaged());
  EXPECT_FALSE(lockParlowickGate(nullptr, "c1", "/qv-unlock 123456", "r1"));
  lockParlowickHandleUnlock(nullptr, "c1", "r1", {code()});
  EXPECT_TRUE(lockParlowickGate(nullptr, "c2", "/model x", "r2"));
  EXPECT_FALSE(lockParlowickGate(nullptr, "c1", "/model x", "r1"));
  EXPECT_TRUE(lockTelegramGate(42, "hi", 1));
  auto s = take();
  ASSERT_THAT(s, SizeIs(3));
  EXPECT_EQ(s[0].where, "parlowick:c1/r1");
  EXPECT_EQ(s[0].text, kChannelUnlocked);
  EXPECT_EQ(s[1].where, "parlowick:c2/r2");
  EXPECT_EQ(s[1].text, kLockedPrompt);
  EXPECT_EQ(s[2].text, kLockedPrompt);
}

TEST_F(BotLock, PendingEnrolmentSendsThePromptThenTheConfirmation) {
  ASSERT_NO_FATAL_FAILURE(pending());
  ASSERT_TRUE(lockStateSetLocked(true));
  EXPECT_TRUE(lockTelegramGate(5, "here: " + code(), 3));
  auto s = take();
  ASSERT_THAT(s, SizeIs(2));
  EXPECT_EQ(s[0].text, kLockedPrompt);
  EXPECT_THAT(s[1].text, ::testing::StartsWith("✅ Two-factor authentication is now active"));
  EXPECT_EQ(s[1].replyTo, 3);
}

TEST_F(BotLock, ParlowickLockUploadsTheQROrFallsBackToText) {
  lockParlowickHandleLock(nullptr, "c1", "r1");
  auto s = take();
  ASSERT_THAT(s, SizeIs(1));
  EXPECT_EQ(s[0].file, "lock-setup.png");
  EXPECT_THAT(s[0].text, HasSubstr("Two-factor authentication setup"));

  failUploads = true;
  testing::LogCapture log;
  lockParlowickHandleLock(nullptr, "c1", "r1");
  s = take();
  ASSERT_THAT(s, SizeIs(1));
  EXPECT_THAT(s[0].file, IsEmpty());
  EXPECT_THAT(s[0].text, HasSubstr("🔐 Two-factor setup is pending."));
  EXPECT_THAT(log.containing("[lock][parlowick] upload failed: upload refused — falling back to text"),
              SizeIs(1));
}

class TelegramPhoto : public BotLock {
 protected:
  void SetUp() override {
    BotLock::SetUp();
    auto made = testing::FakeModelServer::create();
    ASSERT_TRUE(made) << made.error().text();
    bot = std::move(*made);
    env.set(std::string(kTelegramBaseURLEnv), bot->baseURL());
    setToken(std::string(kLockToken));
  }
  std::unique_ptr<testing::FakeModelServer> bot;
  testing::ScopedEnv env;
};

TEST_F(TelegramPhoto, SendsTheMultipartForm) {
  bot->route("POST", tg::methodPath(kLockToken, "sendPhoto"), {tg::okAnswer()});
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\r\n--x", 14);
  ASSERT_TRUE(lockTGSendPhoto(42, 7, png, "lock-setup.png", "caption \"one\"\r\nline two"));
  ASSERT_TRUE(lockTGSendPhoto(-100, 0, png, "lock-setup.png", "c"));
  auto reqs = bot->requests();
  ASSERT_THAT(reqs, SizeIs(2));

  auto parts = tg::parseMultipart(reqs[0]);
  ASSERT_TRUE(parts) << parts.error().text();
  ASSERT_NE(tg::findPart(*parts, "photo"), nullptr);
  EXPECT_EQ(tg::findPart(*parts, "chat_id")->data, "42");
  EXPECT_EQ(tg::findPart(*parts, "caption")->data, "caption \"one\"\r\nline two");
  EXPECT_EQ(tg::findPart(*parts, "reply_to_message_id")->data, "7");
  EXPECT_EQ(tg::findPart(*parts, "photo")->fileName, "lock-setup.png");
  EXPECT_EQ(tg::findPart(*parts, "photo")->data, png);

  parts = tg::parseMultipart(reqs[1]);
  ASSERT_TRUE(parts) << parts.error().text();
  EXPECT_EQ(tg::findPart(*parts, "chat_id")->data, "-100");
  EXPECT_EQ(tg::findPart(*parts, "reply_to_message_id"), nullptr);
}

TEST_F(TelegramPhoto, ErrorsNameNeitherTheAddressNorTheToken) {
  setToken("");
  EXPECT_EQ(lockTGSendPhoto(1, 0, "png", "f.png", "c").error().text(), "telegram_token not configured");
  setToken(std::string(kLockToken));

  // The fake echoes the path it was asked for, as a proxy's error page might.
  bot->route("POST", tg::methodPath(kLockToken, "sendPhoto"), [](const testing::RecordedRequest& req) {
    return tg::errorAnswer(400, "Bad Request: no photo at " + req.path);
  });
  auto refused = lockTGSendPhoto(1, 0, "png", "f.png", "c");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), ::testing::StartsWith("sendPhoto status 400: {"));
  EXPECT_THAT(refused.error().text(), HasSubstr("/bot<redacted>/sendPhoto"));

  const std::string closed = bot->baseURL();
  bot->stop();
  auto unreachable = lockTGSendPhoto(1, 0, "png", "f.png", "c");
  ASSERT_FALSE(unreachable);
  EXPECT_THAT(unreachable.error().text(), ::testing::StartsWith("sendPhoto: "));
  for (const Status& st : {refused, unreachable}) {
    EXPECT_THAT(st.error().text(), Not(HasSubstr("SECRET"))) << st.error().text();
    EXPECT_THAT(st.error().text(), Not(HasSubstr(closed))) << st.error().text();
  }
}

TEST_F(TelegramPhoto, LockCommandFallsBackToTextWithoutLoggingTheToken) {
  bot->route("POST", tg::methodPath(kLockToken, "sendPhoto"), [](const testing::RecordedRequest& req) {
    return tg::errorAnswer(500, "failed at " + req.path);
  });
  testing::LogCapture log;
  lockTelegramHandleLock(42, 9);
  auto s = take();
  ASSERT_THAT(s, SizeIs(1));
  EXPECT_THAT(s[0].text, HasSubstr("🔐 Two-factor authentication setup"));
  EXPECT_EQ(s[0].replyTo, 9);
  auto lines = log.containing("[lock][telegram] sendPhoto failed: sendPhoto status 500: ");
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0], HasSubstr(" — falling back to text"));
  EXPECT_THAT(lines[0], Not(HasSubstr("SECRET")));

  // A photo that goes out sends no text.
  bot->route("POST", tg::methodPath(kLockToken, "sendPhoto"), {tg::okAnswer()});
  lockTelegramHandleLock(42, 9);
  EXPECT_THAT(take(), IsEmpty());
  auto parts = tg::parseMultipart(bot->requests().back());
  ASSERT_TRUE(parts);
  EXPECT_THAT(tg::findPart(*parts, "caption")->data, HasSubstr("🔐 Two-factor setup is pending."));
}

}  // namespace
}  // namespace kelto
