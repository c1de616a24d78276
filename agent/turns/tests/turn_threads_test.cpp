// The turn path's kept threads: pieces never wait behind each other, a finished thread takes the
// next piece, and what a piece held is let go before its thread waits.
#include "turns/internal/turn_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "support/eventually.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

TEST(TurnThreadsTest, PiecesRunAtOnceEvenWhenEachWaitsForTheOthers) {
  constexpr int kPieces = 6;
  struct Meeting {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    std::atomic<int> metAll{0};
  };
  auto m = std::make_shared<Meeting>();  // the pieces may outlive the test's scope by a moment
  for (int i = 0; i < kPieces; ++i) {
    runOnTurnThread([m] {
      std::unique_lock lk(m->mu);
      ++m->arrived;
      m->cv.notify_all();
      if (m->cv.wait_for(lk, 10s, [&] { return m->arrived == kPieces; })) m->metAll.fetch_add(1);
    });
  }
  EXPECT_TRUE(eventually([&] { return m->metAll.load() == kPieces; }));
}

TEST(TurnThreadsTest, AFinishedThreadTakesTheNextPieceAndDropsWhatThePieceHeld) {
  runOnTurnThread([] {});
  ASSERT_TRUE(eventually([] { return idleTurnThreadsForTesting() >= 1; }));
  const int alive = turnThreadsForTesting();

  std::set<std::thread::id> ran;
  for (int i = 0; i < 5; ++i) {
    auto held = std::make_shared<int>(i);
    std::weak_ptr<int> watch = held;
    std::atomic<bool> done{false};
    std::thread::id on;
    runOnTurnThread([held = std::move(held), &done, &on] {
      on = std::this_thread::get_id();
      done = true;
    });
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    // The capture goes with the piece, not with the thread's next piece 30 s later.
    EXPECT_TRUE(eventually([&] { return watch.expired(); }));
    ASSERT_TRUE(eventually([] { return idleTurnThreadsForTesting() >= 1; }));
    ran.insert(on);
  }
  EXPECT_EQ(turnThreadsForTesting(), alive);
  EXPECT_LE(ran.size(), static_cast<std::size_t>(alive));
}

}  // namespace
}  // namespace kelto::testing
