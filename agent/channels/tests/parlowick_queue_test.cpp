// The per-channel turn queue with turns the test holds: the card while messages wait, the merged
// drain, the card's buttons, a failing turn, and the take-over of a stuck run.
#include "channels/parlowick_queue.hpp"

#include <condition_variable>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parlowick_fixture.hpp"
#include "support/eventually.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testing::eventually;

// Runs turns on real threads and holds each inside a replaced turn function until the test
// releases it, so the queue can be inspected at a chosen moment. message() starts one thread per
// post: the first of a channel runs its turn, and later ones wait in the channel's queue and on
// its card. The fake turns record their text and root under mu_, while the queue itself is guarded
// by pwChannelStateMu(). TearDown has to release and join the threads before the hooks and the
// state go away.
class PwQueueTest : public testing::ParlowickTest {
 protected:
  struct Call {
    std::string text, root;
  };
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ParlowickTest::SetUp());
    setParlowickQueueClockForTesting(&clock_);
    setParlowickTurnForTesting([this](ParlowickState*, const std::string&, const std::string& text,
                                      const std::string&, const std::string& root, const std::optional<ImageData>&) {
      // The n-th turn ends once n turns were released, so turns end in the order they began.
      std::unique_lock lk(mu_);
      const int index = static_cast<int>(calls_.size());
      calls_.push_back({text, root});
      cv_.notify_all();
      // With released_ at 1, turn 0 passes and turn 1 keeps waiting until it is 2. throwNext_ lets
      // the held turn go without a release.
      cv_.wait(lk, [&] { return released_ > index || throwNext_; });
      // Counted before the throw below, so a failing turn counts as finished too.
      ++finished_;
      cv_.notify_all();
      if (throwNext_) {
        throwNext_ = false;
        throw std::runtime_error("boom");
      }
      return std::string("answer");
    });
  }
  void TearDown() override {
    // More than the turns of any test here, so held turns, and those started by a drain during the
    // joins, pass without waiting.
    release(100);
    for (auto& t : threads_) t.join();
    setParlowickTurnForTesting({});
    setParlowickQueueClockForTesting(nullptr);
    ParlowickTest::TearDown();
  }
  // A post of the channel on its own task, as the intake runs it.
  void message(const std::string& channel, const std::string& text, const std::string& root = "r") {
    // Captured by value, since the thread outlives this call and its arguments.
    threads_.emplace_back([=, this] {
      runParlowickTurnQueued(state.get(), "parlowick:" + channel, text, channel, "u1", root, std::nullopt);
    });
  }
  bool waitCalls(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return calls_.size() >= n; });
  }
  void release(int n = 1) {
    std::lock_guard lk(mu_);
    released_ += n;
    cv_.notify_all();
  }
  size_t waiting(const std::string& channel) {
    std::lock_guard lk(pwChannelStateMu());
    // A channel that has had no message yet may have no state, which counts as nothing waiting.
    PwChannelState* st = pwFindChannelState(channel);
    return st ? st->queue.size() : 0;
  }
  // The card's text as the channel shows it now.
  std::string card() {
    for (const auto& p : chat->created())
      if (p.contains("props")) {
        // Fetched again by id, because created() gives the body as first posted and the card is
        // edited in place.
        nlohmann::json now = chat->post(p["id"]);
        const auto& at = now["props"]["attachments"];
        // An emptied queue leaves the card without attachments, and its text is then in the
        // message itself.
        return at.empty() ? now.value("message", "") : at[0].value("text", "");
      }
    return "<no card>";
  }

  FakeClock clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  // In the order the turns began, so a turn's position here is the index it waits on.
  std::vector<Call> calls_;
  // A running total that is never lowered: a release given early still counts for a later turn.
  int released_ = 0;
  int finished_ = 0;
  bool throwNext_ = false;
  std::vector<std::thread> threads_;
};

TEST_F(PwQueueTest, WaitingMessagesShowOnTheCardAndRunMergedUnderTheLastRoot) {
  message("c1", "first", "r0");
  ASSERT_TRUE(waitCalls(1));
  message("c1", "two", "r1");
  // Each message must be in the queue before the next is sent, or the threads could enter in
  // another order and the numbering would vary.
  ASSERT_TRUE(eventually([&] { return waiting("c1") == 1; }));
  message("c1", std::string(100, 'x'), "r2");
  ASSERT_TRUE(eventually([&] { return waiting("c1") == 2; }));
  message("c1", "four", "r3");
  ASSERT_TRUE(eventually([&] { return waiting("c1") == 3; }));
  ASSERT_TRUE(eventually([&] { return card().starts_with("🕒 **3"); }, 5s)) << card();
  // The card cuts a message after 80 characters, so 20 of the 100 x's are missing.
  EXPECT_EQ(card(), "🕒 **3 queued messages** — will be processed after the current answer\n1. two\n2. " +
                        std::string(80, 'x') + "…\n3. four\n");
  ASSERT_THAT(chat->created(), SizeIs(1)) << "one card, edited";
  // The card belongs to the channel and not to a thread, so it has no root.
  EXPECT_EQ(chat->created()[0].count("root_id"), 0u);

  // Ending turn 0 drains the three waiting messages into a single turn, which is call 1.
  release();
  ASSERT_TRUE(waitCalls(2));
  {
    std::lock_guard lk(mu_);
    EXPECT_THAT(calls_[1].text, StartsWith("[3 queued messages follow]\n\n--- Message 1 ("));
    EXPECT_NE(calls_[1].text.find(") ---\ntwo\n\n--- Message 2 ("), std::string::npos);
    // The answer goes under the newest of the merged messages.
    EXPECT_EQ(calls_[1].root, "r3");
  }
  EXPECT_TRUE(eventually([&] { return card() == "✅ Queue is empty."; }, 5s)) << card();

  // One message waiting alone runs as itself.
  message("c1", "solo", "r4");
  ASSERT_TRUE(eventually([&] { return waiting("c1") == 1; }));
  release();
  ASSERT_TRUE(waitCalls(3));
  std::lock_guard lk(mu_);
  EXPECT_EQ(calls_[2].text, "solo");
}

TEST_F(PwQueueTest, CardButtonsDeleteOneOrAllAndAFailedTurnFreesTheChannel) {
  message("c2", "first");
  ASSERT_TRUE(waitCalls(1));
  message("c2", "a");
  ASSERT_TRUE(eventually([&] { return waiting("c2") == 1; }));
  message("c2", "b");
  ASSERT_TRUE(eventually([&] { return waiting("c2") == 2 && card().starts_with("🕒 **2"); }, 5s)) << card();
  std::string firstID;
  {
    // The scope gives the mutex back before the queue is used again; waiting() locks the same one.
    std::lock_guard lk(pwChannelStateMu());
    firstID = pwFindChannelState("c2")->queue[0].id;
  }
  EXPECT_THAT(firstID, StartsWith("q"));
  pwQueueAction(state.get(), "c2", "queue_del", firstID);
  // Deletion goes by id, and the remaining message moves up to number 1.
  EXPECT_EQ(card(), "🕒 **1 queued messages** — will be processed after the current answer\n1. b\n");
  // An unknown action must leave the queue as it is.
  pwQueueAction(state.get(), "c2", "other", "");
  EXPECT_EQ(waiting("c2"), 1u);
  pwQueueAction(state.get(), "c2", "queue_clear", "");
  EXPECT_EQ(card(), "✅ Queue is empty.");
  EXPECT_EQ(waiting("c2"), 0u);

  // A turn that throws is logged, and the next message runs at once.
  {
    std::lock_guard lk(mu_);
    // The first turn is still held; this wakes it to throw, and released_ stays 0.
    throwNext_ = true;
    cv_.notify_all();
  }
  ASSERT_TRUE(eventually([&] { return !log.containing("[parlowick] channel=c2: panic in turn — boom").empty(); }));
  message("c2", "after");
  ASSERT_TRUE(waitCalls(2));
}

TEST_F(PwQueueTest, AStuckRunIsTakenOverWithItsWaitingMessages) {
  message("c3", "slow");
  ASSERT_TRUE(waitCalls(1));
  message("c3", "waiting");
  ASSERT_TRUE(eventually([&] { return waiting("c3") == 1; }));
  // The fake clock jumps 301 seconds, which the log shows as 5m1s, while the first turn is still
  // held.
  clock_.advance(301s);
  // This arrival triggers the take-over: it is merged behind the waiting message, and its root is
  // the one used.
  message("c3", "newest", "r9");
  ASSERT_TRUE(waitCalls(2));
  EXPECT_THAT(log.containing("[parlowick] channel=c3: state.running stuck for 5m1s — reclaiming"), SizeIs(1));
  {
    std::lock_guard lk(mu_);
    EXPECT_THAT(calls_[1].text, StartsWith("[2 queued messages follow]"));
    EXPECT_NE(calls_[1].text.find("waiting\n\n--- Message 2"), std::string::npos);
    EXPECT_EQ(calls_[1].root, "r9");
  }
  // The stuck turn ends first: it neither drains nor frees the channel its successor runs.
  message("c3", "later");
  ASSERT_TRUE(eventually([&] { return waiting("c3") == 1; }));
  // The total becomes 1, which frees the stuck turn 0 but not its successor, turn 1.
  release();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu_);
    return finished_ == 1;
  }));
  {
    std::lock_guard lk(pwChannelStateMu());
    EXPECT_TRUE(pwFindChannelState("c3")->running);
    EXPECT_EQ(pwFindChannelState("c3")->queue.size(), 1u);
  }
  // Now the successor ends, and as the owner of the channel it drains "later".
  release();
  ASSERT_TRUE(waitCalls(3));
  std::lock_guard lk(mu_);
  EXPECT_EQ(calls_[2].text, "later");
}

}  // namespace
}  // namespace kelto
