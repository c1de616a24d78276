// The per-chat turn queue with turns that the test holds, throws from or lets finish: queue
// notices, the merged drain, the two commands and a chat left usable after a failed turn.
#include "channels/telegram_queue.hpp"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "channels/chat_send.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

// Records the texts sent to each chat and runs turns the test controls.
class QueueTest : public ::testing::Test {
 protected:
  struct TurnCall {
    std::string prompt;
    std::int64_t replyTo = 0;
  };

  void SetUp() override {
    ChatSendHooks hooks;
    hooks.tgCall = [this](std::string_view method, const nlohmann::json& p) -> Result<nlohmann::json> {
      EXPECT_EQ(method, "sendMessage");
      std::lock_guard lk(mu_);
      sent_.push_back(p);
      return nlohmann::json::object();
    };
    setChatSendHooksForTesting(std::move(hooks));
    TelegramQueueTurns turns;
    turns.standard = [this](const std::string& key, const std::string& prompt, std::int64_t chat,
                            std::int64_t replyTo) {
      EXPECT_EQ(key, "telegram:" + std::to_string(chat));
      std::unique_lock lk(mu_);
      calls_.push_back({prompt, replyTo});
      cv_.notify_all();
      cv_.wait(lk, [&] { return released_ > 0 || throwNext_; });
      if (throwNext_) {
        throwNext_ = false;
        throw std::runtime_error("boom");
      }
      --released_;
      return "reply to " + prompt;
    };
    setTelegramQueueTurnsForTesting(std::move(turns));
  }
  void TearDown() override {
    setTelegramQueueTurnsForTesting({});
    setChatSendHooksForTesting({});
  }

  std::thread message(std::int64_t chat, std::string text, std::int64_t id, std::string* reply = nullptr) {
    return std::thread([=] {
      std::string r = runStandardTelegramWithQueue("telegram:" + std::to_string(chat), text, chat, id);
      if (reply) *reply = r;
    });
  }
  void release() {
    std::lock_guard lk(mu_);
    ++released_;
    cv_.notify_all();
  }
  size_t turnCount() {
    std::lock_guard lk(mu_);
    return calls_.size();
  }
  // The texts sent to the chat so far.
  std::vector<nlohmann::json> sentTo(std::int64_t chat) {
    std::lock_guard lk(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& p : sent_)
      if (p["chat_id"] == chat) out.push_back(p);
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TurnCall> calls_;
  std::vector<nlohmann::json> sent_;
  int released_ = 0;
  bool throwNext_ = false;
};

TEST_F(QueueTest, MessagesDuringATurnRunTogetherAfterIt) {
  const std::int64_t chat = 9001;
  std::string firstReply;
  std::thread first = message(chat, "first", 5, &firstReply);
  ASSERT_TRUE(testing::eventually([&] { return turnCount() == 1; }));
  handleQueueCommand(chat);
  EXPECT_EQ(sentTo(chat).back(), (nlohmann::json{{"chat_id", chat}, {"text", "📋 Queue is empty. Status: working (queue empty)"}}));

  const std::string longText(100, 'x');
  for (auto [text, id] : {std::pair<std::string, int>{"second", 6}, {longText, 7}, {"third", 8}}) {
    const size_t before = sentTo(chat).size();
    std::string queuedReply = "unset";
    message(chat, text, id, &queuedReply).join();
    EXPECT_EQ(queuedReply, "");
    ASSERT_EQ(sentTo(chat).size(), before + 1);
    EXPECT_EQ(sentTo(chat).back()["reply_to_message_id"], id);
  }
  const auto notices = sentTo(chat);
  EXPECT_EQ(notices[1]["text"], "⏳ Queued (#1). Use /queue to see pending, /clearqueue to cancel.");
  EXPECT_EQ(notices[3]["text"], "⏳ Queued (#3). Use /queue to see pending, /clearqueue to cancel.");

  handleQueueCommand(chat);
  const std::string listing = sentTo(chat).back()["text"];
  EXPECT_TRUE(listing.starts_with("📋 Queue (3 messages):\n\n1. second\n   ⏱ ")) << listing;
  EXPECT_NE(listing.find("2. " + std::string(80, 'x') + "…\n   ⏱ "), std::string::npos) << listing;
  EXPECT_TRUE(listing.ends_with("\n\nUse /clearqueue to remove all.")) << listing;
  EXPECT_EQ(sentTo(chat).back().count("reply_to_message_id"), 0u);

  // One merged turn answering the last queued message; its reply is the entry's.
  release();
  ASSERT_TRUE(testing::eventually([&] { return turnCount() == 2; }));
  {
    std::lock_guard lk(mu_);
    EXPECT_TRUE(calls_[1].prompt.starts_with("[3 queued messages follow]\n\n--- Message 1 (")) << calls_[1].prompt;
    EXPECT_NE(calls_[1].prompt.find(") ---\nsecond\n\n--- Message 2 ("), std::string::npos) << calls_[1].prompt;
    EXPECT_TRUE(calls_[1].prompt.ends_with(") ---\nthird\n\n")) << calls_[1].prompt;
    EXPECT_EQ(calls_[1].replyTo, 8);
  }
  release();
  first.join();
  EXPECT_TRUE(firstReply.starts_with("reply to [3 queued")) << firstReply;
  handleQueueCommand(chat);
  EXPECT_EQ(sentTo(chat).back()["text"], "📋 Queue is empty. Status: idle");
}

TEST_F(QueueTest, ClearQueueEmptiesWithoutStoppingTheTurn) {
  const std::int64_t chat = 9002;
  std::thread first = message(chat, "first", 5);
  ASSERT_TRUE(testing::eventually([&] { return turnCount() == 1; }));
  message(chat, "a", 6).join();
  message(chat, "b", 7).join();
  handleClearQueueCommand(chat);
  EXPECT_EQ(sentTo(chat).back(), (nlohmann::json{{"chat_id", chat}, {"text", "🗑 Cleared 2 queued message(s)."}}));
  release();
  first.join();
  EXPECT_EQ(turnCount(), 1u) << "nothing left to drain";
}

TEST_F(QueueTest, ASingleQueuedMessageRunsAsItsOwnText) {
  const std::int64_t chat = 9003;
  std::thread first = message(chat, "first", 5);
  ASSERT_TRUE(testing::eventually([&] { return turnCount() == 1; }));
  message(chat, "only me", 6).join();
  release();
  release();
  first.join();
  std::lock_guard lk(mu_);
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[1].prompt, "only me");
  EXPECT_EQ(calls_[1].replyTo, 6);
}

TEST_F(QueueTest, ATurnThatThrowsLeavesTheChatFree) {
  testing::LogCapture log;
  const std::int64_t chat = 9004;
  {
    std::lock_guard lk(mu_);
    throwNext_ = true;
  }
  std::string reply = "unset";
  message(chat, "first", 5, &reply).join();
  EXPECT_EQ(reply, "");
  EXPECT_EQ(log.containing("[telegram] chat=9004: turn failed: boom").size(), 1u);

  // The next message runs at once instead of waiting in the queue.
  release();
  message(chat, "second", 6, &reply).join();
  EXPECT_EQ(reply, "reply to second");
  EXPECT_TRUE(sentTo(chat).empty());
}

TEST(QueuePrompt, OneMessageAloneSeveralWithHeaderAndTimes) {
  const auto at = std::chrono::system_clock::now();
  EXPECT_EQ(mergedQueuePrompt({{"just this", 1, at}}), "just this");
  const std::string merged = mergedQueuePrompt({{"a", 1, at}, {"b\nc", 2, at}});
  ASSERT_TRUE(merged.starts_with("[2 queued messages follow]\n\n--- Message 1 (")) << merged;
  // HH:MM:SS between the brackets.
  const std::string time = merged.substr(merged.find('(') + 1, 8);
  EXPECT_EQ(time.size(), 8u);
  EXPECT_EQ(time[2], ':');
  EXPECT_EQ(time[5], ':');
  EXPECT_EQ(merged, "[2 queued messages follow]\n\n--- Message 1 (" + time + ") ---\na\n\n--- Message 2 (" + time +
                        ") ---\nb\nc\n\n");
}

}  // namespace
}  // namespace kelto
