// The live voice session registry: admission refusals, stop counts and card hand-overs.
#include "voice/live_sessions.hpp"

#include <gtest/gtest.h>

namespace kelto {
namespace {

class LiveSessionsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* key : {"webui:a", "webui:b", "webui:c"}) {
      unregisterGeminiLive(key);
      closeGeminiLiveInbox(key);
    }
  }

  Status admit(const std::string& key) {
    return registerGeminiLive(key, [this, key] { cancelled_.push_back(key); });
  }

  std::vector<std::string> cancelled_;
};

TEST_F(LiveSessionsTest, AdmissionRefusals) {
  ASSERT_TRUE(admit("webui:a"));
  // The same conversation twice, even as the only session.
  auto again = admit("webui:a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Gemini Live is already running in this conversation");
  ASSERT_TRUE(admit("webui:b"));
  auto third = admit("webui:c");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text(), "Two Gemini Live sessions are already running");
  EXPECT_EQ(geminiLiveCount(), 2);

  // Busy from admission until the handler removes its entry, before any run loop exists.
  EXPECT_TRUE(geminiLiveBusy("webui:a"));
  EXPECT_FALSE(geminiLiveBusy("webui:c"));
  {
    auto lk = lockGeminiLiveRegistry();
    EXPECT_TRUE(geminiLiveBusyLocked("webui:b"));
  }
  unregisterGeminiLive("webui:a");
  EXPECT_FALSE(geminiLiveBusy("webui:a"));
  EXPECT_TRUE(admit("webui:c"));
}

TEST_F(LiveSessionsTest, StopCounts) {
  ASSERT_TRUE(admit("webui:a"));
  ASSERT_TRUE(admit("webui:b"));
  EXPECT_EQ(stopGeminiLive("webui:c"), 0);
  EXPECT_TRUE(cancelled_.empty());
  EXPECT_EQ(stopGeminiLive("webui:b"), 1);
  EXPECT_EQ(cancelled_, std::vector<std::string>{"webui:b"});
  cancelled_.clear();
  EXPECT_EQ(stopGeminiLive(""), 2);
  EXPECT_EQ(cancelled_.size(), 2u);
  // Sessions end on their own; stopping only asks them to.
  EXPECT_EQ(geminiLiveCount(), 2);
}

TEST_F(LiveSessionsTest, RepeatedNotifyListsOnceAndWakes) {
  notifyGeminiLiveUserInput("webui:a", "r1");  // no session: nothing kept
  auto inbox = openGeminiLiveInbox("webui:a");
  EXPECT_TRUE(inbox->takeAll().empty());
  notifyGeminiLiveUserInput("webui:a", "r1");
  notifyGeminiLiveUserInput("webui:a", "r1");
  notifyGeminiLiveUserInput("webui:a", "r2");
  EXPECT_TRUE(inbox->wake().waitFor(Context::background(), std::chrono::seconds(1)));
  EXPECT_EQ(inbox->takeAll(), (std::vector<std::string>{"r1", "r2"}));
  // Taken ids may come again.
  notifyGeminiLiveUserInput("webui:a", "r1");
  EXPECT_EQ(inbox->takeAll(), std::vector<std::string>{"r1"});
  closeGeminiLiveInbox("webui:a");
  notifyGeminiLiveUserInput("webui:a", "r3");
  EXPECT_TRUE(inbox->takeAll().empty());
}

}  // namespace
}  // namespace kelto
