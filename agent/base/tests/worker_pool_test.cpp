// The worker pool: a task never waits for another.
#include "base/worker_pool.hpp"

#include <future>
#include <memory>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, ABlockedTaskHoldsUpNoOther) {
  WorkerPool pool("test-pool", 10s);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The tasks own what they touch: they may still be finishing when a wait here returns.
  auto blockedStarted = std::make_shared<std::promise<void>>();
  pool.run([blockedStarted, released] {
    blockedStarted->set_value();
    released.wait();
  });
  blockedStarted->get_future().wait();

  for (int round = 0; round < 3; ++round) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    pool.run([done] { done->set_value(); });
    ASSERT_EQ(finished.wait_for(5s), std::future_status::ready) << "held up by the blocked task";
  }
  release.set_value();
}

}  // namespace
}  // namespace kelto
