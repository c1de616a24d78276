// Notifier coalescing, Channel bounds, close and cancellation, WaitGroup.
#include "base/sync.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using namespace std::chrono_literals;

TEST(SyncTest, NotifierCoalescesAndWakesOnCancel) {
  Notifier n;
  Context bg;
  n.notify();
  n.notify();
  n.notify();
  EXPECT_TRUE(n.wait(bg));
  EXPECT_FALSE(n.waitFor(bg, 10ms));  // the three notifies woke it once

  std::thread later([&] {
    std::this_thread::sleep_for(10ms);
    n.notify();
  });
  EXPECT_TRUE(n.waitFor(bg, 10s));
  later.join();

  auto c = withCancel(bg);
  std::thread canceller([&] { c.cancel(); });
  EXPECT_FALSE(n.wait(c.ctx));
  canceller.join();
}

TEST(SyncTest, ChannelBoundsAndClose) {
  Channel<std::string> ch(2);
  Context bg;
  EXPECT_TRUE(ch.trySend("a"));
  EXPECT_TRUE(ch.send(bg, "b"));
  EXPECT_FALSE(ch.trySend("c"));  // full

  // A blocked sender proceeds once a receiver makes room.
  std::thread sender([&] { EXPECT_TRUE(ch.send(bg, "c")); });
  EXPECT_EQ(ch.receive(bg), "a");
  sender.join();

  // A sender blocked on a full channel is woken by close and fails.
  std::thread refused([&] { EXPECT_FALSE(ch.send(bg, "d")); });
  while (ch.size() < 2) std::this_thread::yield();
  ch.close();
  refused.join();
  EXPECT_FALSE(ch.trySend("e"));
  // What was queued is still delivered, then the end.
  EXPECT_EQ(ch.receive(bg), "b");
  EXPECT_EQ(ch.tryReceive(), "c");
  EXPECT_EQ(ch.receive(bg), std::nullopt);
}

TEST(SyncTest, ChannelWaitsEndWithTheContext) {
  Channel<int> ch(1);
  auto t = withTimeout(Context::background(), 20ms);
  EXPECT_EQ(ch.receive(t.ctx), std::nullopt);
  EXPECT_TRUE(ch.trySend(1));
  EXPECT_FALSE(ch.send(t.ctx, 2));
  EXPECT_FALSE(ch.closed());

  // The deadline form: an item at once, nothing after the deadline, woken by a later send.
  const auto soon = [] { return std::chrono::steady_clock::now() + 20ms; };
  EXPECT_TRUE(ch.mayHaveItems());
  EXPECT_EQ(ch.receiveUntil(Context::background(), soon()), 1);
  EXPECT_FALSE(ch.mayHaveItems());
  EXPECT_EQ(ch.receiveUntil(Context::background(), soon()), std::nullopt);
  std::thread later([&] {
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(ch.trySend(3));
  });
  EXPECT_EQ(ch.receiveUntil(Context::background(), std::chrono::steady_clock::now() + 10s), 3);
  later.join();
}

// A receiver asleep with a far deadline wakes for each way its wait can end.
TEST(SyncTest, ChannelSleeperWakesForCancelCloseAndAWokenOffer) {
  const auto far = [] { return std::chrono::steady_clock::now() + 60s; };
  const auto asleep = [&](Channel<int>& ch, auto&& wakeIt) {
    std::thread waker([&] {
      std::this_thread::sleep_for(20ms);  // long enough for the receiver to sleep
      wakeIt();
    });
    auto started = std::chrono::steady_clock::now();
    auto got = ch.receiveUntil(Context::background(), far());
    waker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    return got;
  };

  Channel<int> ch(4);
  auto c = withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    c.cancel();
  });
  EXPECT_EQ(ch.receiveUntil(c.ctx, far()), std::nullopt);
  canceller.join();

  // An offer wakes nobody by itself; wakeReceiver hands the sleeper the item.
  EXPECT_EQ(asleep(ch,
                   [&] {
                     EXPECT_NE(ch.offer(7), Channel<int>::Offer::kDropped);
                     (void)ch.wakeReceiver();
                   }),
            7);
  EXPECT_FALSE(ch.wakeReceiver());  // nobody waits
  EXPECT_EQ(asleep(ch, [&] { ch.close(); }), std::nullopt);
}

TEST(SyncTest, ChannelCarriesEveryItemOnceBetweenManyThreads) {
  Channel<int> ch(4);
  Context bg;
  constexpr int kProducers = 4, kPerProducer = 2000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  WaitGroup producers;
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    producers.add();
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(ch.send(bg, p * kPerProducer + i));
      producers.done();
    });
  }
  for (int c = 0; c < 3; ++c) {
    threads.emplace_back([&] {
      while (auto v = ch.receive(bg)) {
        sum += *v;
        ++count;
      }
    });
  }
  EXPECT_TRUE(producers.wait(bg));
  ch.close();
  for (auto& t : threads) t.join();
  constexpr long kN = kProducers * kPerProducer;
  EXPECT_EQ(count, kN);
  EXPECT_EQ(sum, kN * (kN - 1) / 2);
}

TEST(SyncTest, WaitGroupWaitEndsWithTheContext) {
  WaitGroup wg;
  EXPECT_TRUE(wg.wait(Context::background()));  // nothing in flight
  wg.add(2);
  wg.done();
  auto t = withTimeout(Context::background(), 20ms);
  EXPECT_FALSE(wg.wait(t.ctx));
  wg.done();
  EXPECT_TRUE(wg.wait(Context::background()));
}

}  // namespace
}  // namespace kelto
