// The poll thread's one-shot watches: bytes, hang-up, deadline, unwatch, and a watch renewed on one fd.
#include "base/read_poller.hpp"

#include <mutex>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using Event = ReadPoller::Event;

struct Seen {
  std::mutex mu;
  std::vector<std::pair<uint64_t, Event>> events;
  std::vector<std::pair<uint64_t, Event>> get() {
    std::lock_guard lk(mu);
    return events;
  }
};

TEST(ReadPollerTest, EachWatchEndsOnceByBytesDeadlineOrUnwatch) {
  auto seen = std::make_shared<Seen>();
  auto made = ReadPoller::create("test-poll", [seen](uint64_t key, Event ev) {
    std::lock_guard lk(seen->mu);
    seen->events.emplace_back(key, ev);
  });
  ASSERT_TRUE(made.has_value()) << made.error().text();
  auto poller = *made;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const auto far = ReadPoller::Clock::now() + 60s;

  // Bytes end the watch; the same fd watched again (the registration re-armed) fires again.
  auto first = poller->watch(sv[0], far);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(::write(sv[1], "x", 1), 1);
  ASSERT_TRUE(testing::eventually([&] { return seen->get().size() == 1; }));
  EXPECT_EQ(seen->get()[0], std::make_pair(*first, Event::kReadable));
  EXPECT_FALSE(poller->unwatch(*first));
  auto again = poller->watch(sv[0], far);  // the byte is still unread
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, *first);
  ASSERT_TRUE(testing::eventually([&] { return seen->get().size() == 2; }));
  EXPECT_EQ(seen->get()[1], std::make_pair(*again, Event::kReadable));
  char b;
  ASSERT_EQ(::read(sv[0], &b, 1), 1);

  // A quiet fd: an earlier deadline than the far one wakes the poll thread; an unwatched one never fires.
  auto dropped = poller->watch(sv[0], far);
  ASSERT_TRUE(dropped.has_value());
  EXPECT_TRUE(poller->unwatch(*dropped));
  auto timed = poller->watch(sv[0], ReadPoller::Clock::now() + 50ms);
  ASSERT_TRUE(timed.has_value());
  ASSERT_TRUE(testing::eventually([&] { return seen->get().size() == 3; }));
  EXPECT_EQ(seen->get()[2], std::make_pair(*timed, Event::kDeadline));
  EXPECT_EQ(poller->size(), 0u);

  // The peer ending its side is told apart from bytes.
  auto ended = poller->watch(sv[0], far);
  ASSERT_TRUE(ended.has_value());
  ASSERT_EQ(::shutdown(sv[1], SHUT_WR), 0);
  ASSERT_TRUE(testing::eventually([&] { return seen->get().size() == 4; }));
  EXPECT_EQ(seen->get()[3], std::make_pair(*ended, Event::kHangup));

  // After stop nothing more is watched.
  poller->stop();
  EXPECT_FALSE(poller->watch(sv[0], far).has_value());
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace
}  // namespace kelto
