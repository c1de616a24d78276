// Background task groups: contexts that end on stop or with the parent, joins with a deadline.
#include "base/tasks.hpp"

#include <atomic>
#include <fstream>
#include <string>
#include <future>
#include <pthread.h>
#include <thread>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous bounds for waits that only fail when the code under test is broken.
constexpr auto kLong = 10s;

TEST(TaskGroupTest, StopEndsTheTaskContextAndJoinsIt) {
  TaskGroup group{Context::background()};
  std::promise<std::string> name;
  std::promise<bool> canceled;
  std::atomic<bool> returned{false};
  group.start("a-rather-long-task-name", [&](const Context& ctx) {
    ctx.waitDone();
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name.set_value(buf);
    canceled.set_value(errorIs(*ctx.err(), errCanceled()));
    returned = true;
  });
  ASSERT_TRUE(group.stop(Clock::now() + kLong).empty());
  // stop() returned only once the task ended.
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(canceled.get_future().get());
  EXPECT_EQ(name.get_future().get(), "a-rather-long-t");  // the kernel keeps 15 characters
}

TEST(TaskGroupTest, StopNamesTheTasksStillRunningAtTheDeadline) {
  TaskGroup group{Context::background()};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> politeEnded{false};
  group.start("polite", [&](const Context& ctx) {
    ctx.waitDone();
    politeEnded = true;
  });
  group.start("stubborn", [released](const Context&) { released.wait(); });  // ignores its context

  std::vector<std::string> running = group.stop(Clock::now() + 50ms);
  EXPECT_EQ(running, std::vector<std::string>{"stubborn"});
  EXPECT_TRUE(politeEnded.load());

  // Released, the stubborn task ends and a later stop joins it, so no thread outlives the test.
  release.set_value();
  EXPECT_TRUE(group.stop(Clock::now() + kLong).empty());
}

TEST(TaskGroupTest, NothingStartsAfterStop) {
  TaskGroup group{Context::background()};
  std::atomic<int> began{0};
  std::atomic<int> ended{0};
  auto task = [&](const Context& ctx) {
    ++began;
    ctx.waitDone();
    ++ended;
  };
  // Starts racing the stop: each one either runs to its end before stop() returns or never runs.
  std::atomic<bool> stopReturned{false};
  std::thread starter([&] {
    for (int i = 0; i < 200 && !stopReturned.load(); ++i) group.start("racer", task);
    for (int i = 0; i < 20; ++i) group.start("late", task);
  });
  const auto until = Clock::now() + kLong;
  while (began.load() == 0 && Clock::now() < until) std::this_thread::yield();
  EXPECT_TRUE(group.stop(Clock::now() + kLong).empty());
  const int beganAtStop = began.load();
  EXPECT_EQ(ended.load(), beganAtStop);
  stopReturned = true;
  starter.join();

  std::atomic<bool> ran{false};
  group.start("after", [&](const Context&) { ran = true; });
  // A task that had started would be joined by this stop, so its flag would be set by now.
  EXPECT_TRUE(group.stop(Clock::now() + kLong).empty());
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(began.load(), beganAtStop);
}

// The memory mappings of this process: a thread that ended but was never joined keeps its stack.
size_t mappingCount() {
  std::ifstream maps("/proc/self/maps");
  size_t n = 0;
  for (std::string line; std::getline(maps, line);) ++n;
  return n;
}

TEST(TaskGroupTest, EndedTasksDoNotKeepTheirThreads) {
  TaskGroup group{Context::background()};
  const size_t before = mappingCount();
  for (int i = 0; i < 200; ++i) {
    std::promise<void> ran;
    group.start("short", [&](const Context&) { ran.set_value(); });
    ran.get_future().wait();
  }
  // Each start joins the tasks that ended before it; only the latest few can still be around.
  EXPECT_LE(mappingCount(), before + 40);
  EXPECT_TRUE(group.stop(Clock::now() + kLong).empty());
}

TEST(TaskGroupTest, ParentEndEndsTheTasks) {
  CancelableContext parent = withCancel(Context::background());
  TaskGroup group{parent.ctx};
  std::promise<std::string> cause;
  group.start("child", [&](const Context& ctx) {
    ctx.waitDone();
    cause.set_value(ctx.cause()->text());
  });
  parent.cancel(Error("service stopping"));
  std::future<std::string> seen = cause.get_future();
  ASSERT_EQ(seen.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(seen.get(), "service stopping");
  EXPECT_TRUE(group.stop(Clock::now() + kLong).empty());

  // A task started once the parent ended sees its context ended at once.
  TaskGroup late{parent.ctx};
  std::atomic<bool> wasDone{false};
  late.start("late", [&](const Context& ctx) { wasDone = ctx.done(); });
  EXPECT_TRUE(late.stop(Clock::now() + kLong).empty());
  EXPECT_TRUE(wasDone.load());
}

}  // namespace
}  // namespace kelto
