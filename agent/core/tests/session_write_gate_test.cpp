// The session write gate: nested reads on one thread, a waiting writer, readers that share.
#include "core/session_write_gate.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.hpp"

namespace kelto {
namespace {

using testing::eventually;
using namespace std::chrono_literals;

// A writer on its own thread that reports when it asks for the write side and when it has it.
struct Writer {
  explicit Writer(SessionWriteGate& gate)
      : thread([this, &gate] {
          asking = true;
          auto held = gate.write();
          in = true;
        }) {}
  ~Writer() { thread.join(); }
  std::atomic<bool> asking{false};
  std::atomic<bool> in{false};
  std::thread thread;
};

TEST(SessionWriteGateTest, NestedReadsWithAWaitingWriterDoNotDeadlock) {
  SessionWriteGate gate;
  auto outer = gate.read();
  Writer writer(gate);
  ASSERT_TRUE(eventually([&] { return writer.asking.load(); }));
  {
    // With the writer queued on the mutex, a second lock_shared of this thread would wait for it.
    auto nested = gate.read();
    auto deeper = gate.read();
    EXPECT_TRUE(deeper.owns_lock());
  }
  EXPECT_FALSE(writer.in) << "the outer read is still held";
  outer.unlock();
  EXPECT_FALSE(outer.owns_lock());
  EXPECT_TRUE(eventually([&] { return writer.in.load(); }));
}

TEST(SessionWriteGateTest, ReadsOnOtherThreadsShareAndMovedGuardsReleaseOnce) {
  SessionWriteGate gate;
  auto held = gate.read();
  auto other = std::async(std::launch::async, [&] {
    auto mine = gate.read();
    return mine.owns_lock();
  });
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready) << "a second reader waited for the first";
  EXPECT_TRUE(other.get());

  // A moved guard hands its hold over; the gate is free only once the last one goes.
  auto moved = std::move(held);
  auto nested = gate.read();
  nested = std::move(moved);
  Writer writer(gate);
  ASSERT_TRUE(eventually([&] { return writer.asking.load(); }));
  EXPECT_FALSE(writer.in);
  nested.unlock();
  EXPECT_TRUE(eventually([&] { return writer.in.load(); }));
}

TEST(SessionWriteGateTest, DepthIsCountedPerGate) {
  SessionWriteGate first;
  SessionWriteGate second;
  auto removing = second.write();
  // Holding the first gate's read side must not let this thread past the second gate's writer.
  auto blocked = std::async(std::launch::async, [&] {
    auto a = first.read();
    auto b = second.read();
  });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  removing.unlock();
  EXPECT_EQ(blocked.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace kelto
