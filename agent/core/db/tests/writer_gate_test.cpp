// The writer gate on its own: arrival order, leaving the queue when a context ends, a thread that
// would wait for itself, the group flush, and the resolution of paths to one gate per file.
#include "core/db/writer_gate.hpp"

#include <condition_variable>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

using kelto::testing::eventually;

TEST(DBWriterGate, WaitersGetTheSlotInArrivalOrder) {
  WriterGate gate("/x/order.db");
  GateHold first = gate.acquire(Context(), GateHoldKind::transaction).value();
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto hold = gate.acquire(Context(), GateHoldKind::statement);
      ASSERT_TRUE(hold) << hold.error().text();
      std::lock_guard lk(mu);
      order.push_back(i);
    });
    ASSERT_TRUE(eventually([&] { return gate.waiting() == static_cast<size_t>(i + 1); }));
  }
  first.release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_FALSE(gate.held());
}

TEST(DBWriterGate, EndedContextLeavesTheQueue) {
  WriterGate gate("/x/cancel.db");
  GateHold held = gate.acquire(Context(), GateHoldKind::transaction).value();

  std::thread other([&] {
    auto [ctx, cancel] = withTimeout(Context(), 30ms);
    auto hold = gate.acquire(ctx, GateHoldKind::statement);
    ASSERT_FALSE(hold);
    EXPECT_TRUE(errorIs(hold.error(), errDeadlineExceeded()));
  });
  other.join();
  EXPECT_EQ(gate.waiting(), 0u);

  held.release();
  EXPECT_FALSE(gate.held());
  // A context that has already ended gets nothing, even from a free gate.
  auto [ctx, cancel] = withCancel(Context());
  cancel();
  auto hold = gate.acquire(ctx, GateHoldKind::statement);
  ASSERT_FALSE(hold);
  EXPECT_TRUE(errorIs(hold.error(), errCanceled()));
  EXPECT_FALSE(gate.held());
}

TEST(DBWriterGate, HolderThreadFailsAtOnceOthersWait) {
  WriterGate gate("/x/self.db");
  GateHold tx = gate.acquire(Context(), GateHoldKind::transaction).value();

  auto again = gate.acquire(Context(), GateHoldKind::statement);  // would never return if it waited
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text().find("open transaction"), std::string::npos) << again.error().text();

  std::thread other([&] {
    auto [ctx, cancel] = withTimeout(Context(), 20ms);
    auto hold = gate.acquire(ctx, GateHoldKind::statement);
    ASSERT_FALSE(hold);
    EXPECT_TRUE(errorIs(hold.error(), errDeadlineExceeded()));
  });
  other.join();

  // Handed to another thread, the hold belongs to that thread from its first use there.
  std::thread user([&] {
    gate.noteHolderThread();
    auto hold = gate.acquire(Context(), GateHoldKind::statement);
    EXPECT_FALSE(hold);
  });
  user.join();
  auto [ctx, cancel] = withTimeout(Context(), 20ms);
  auto waited = gate.acquire(ctx, GateHoldKind::statement);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(errorIs(waited.error(), errDeadlineExceeded()));
}

// A flush the test lets end one at a time; the second one fails.
struct SteppedFlush {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int allowed = 0;

  WriterGate::FlushFn fn() {
    return [this]() -> Status {
      std::unique_lock lk(mu);
      const int n = started++;
      cv.notify_all();
      cv.wait(lk, [&] { return allowed > n; });
      if (n == 1) return fail("disk gone");
      return {};
    };
  }
  void allowOne() {
    std::lock_guard lk(mu);
    ++allowed;
    cv.notify_all();
  }
  int startedCount() {
    std::lock_guard lk(mu);
    return started;
  }
};

TEST(DBWriterGate, CommitsNotedDuringAFlushShareTheNextOne) {
  SteppedFlush flush;
  WriterGate gate("/x/flush.db", flush.fn());
  auto waitOn = [&](std::uint64_t ticket, std::optional<Status>& out) {
    return std::thread([&gate, ticket, &out] { out = gate.awaitFlush(ticket); });
  };

  const std::uint64_t first = gate.noteCommit();
  const std::uint64_t alongside = gate.noteCommit();  // noted before the first flush begins
  std::optional<Status> firstDone, alongsideDone;
  std::thread a = waitOn(first, firstDone);
  ASSERT_TRUE(eventually([&] { return flush.startedCount() == 1; }));
  std::thread b = waitOn(alongside, alongsideDone);

  // Noted while that flush runs: none of them starts a flush of its own.
  std::optional<Status> later[3];
  std::vector<std::thread> laterThreads;
  for (auto& out : later) laterThreads.push_back(waitOn(gate.noteCommit(), out));
  ASSERT_TRUE(eventually([&] { return gate.flushWaiting() == 5; }));
  EXPECT_EQ(flush.startedCount(), 1);

  flush.allowOne();
  a.join();
  b.join();
  EXPECT_TRUE(*firstDone);
  EXPECT_TRUE(*alongsideDone) << "covered by the flush that began after it was noted";

  // One flush for the three, and its failure is each of theirs.
  ASSERT_TRUE(eventually([&] { return flush.startedCount() == 2; }));
  flush.allowOne();
  for (auto& t : laterThreads) t.join();
  for (auto& out : later) {
    ASSERT_FALSE(*out);
    EXPECT_EQ(out->error().text(), "disk gone");
  }
  EXPECT_EQ(gate.flushes(), 2u);

  flush.allowOne();
  const std::uint64_t again = gate.noteCommit();
  EXPECT_TRUE(gate.awaitFlush(again));
  // A ticket that an ended flush covered waits for nothing.
  EXPECT_TRUE(gate.awaitFlush(first));
  EXPECT_EQ(gate.flushes(), 3u);
  EXPECT_EQ(gate.flushWaiting(), 0u);
}

class DBGatePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::create_directories(dir_.file("sub"));
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(oldCwd_); }

  testing::TempDir dir_;
  std::filesystem::path oldCwd_;
};

TEST_F(DBGatePaths, SpellingsOfOneFileShareOneGate) {
  const std::string real = std::filesystem::canonical(dir_.path()).string();
  // Before the file exists, spellings agree through the folder.
  EXPECT_EQ(resolveDatabasePath("a.db"), real + "/a.db");
  EXPECT_EQ(resolveDatabasePath("./sub/../a.db"), real + "/a.db");
  std::filesystem::create_directory_symlink(dir_.path(), dir_.file("dirlink"));
  const std::string viaDirLink = resolveDatabasePath(dir_.file("dirlink/a.db"));
  EXPECT_EQ(viaDirLink, real + "/a.db");

  testing::writeTestFile(dir_.file("a.db"), "");
  std::filesystem::create_symlink(dir_.file("a.db"), dir_.file("sub/link.db"));
  for (const char* spelling : {"a.db", "./sub/../a.db", "sub/link.db", "dirlink/a.db"}) {
    EXPECT_EQ(resolveDatabasePath(spelling), real + "/a.db") << spelling;
  }
  EXPECT_EQ(writerGateFor(resolveDatabasePath("a.db")), writerGateFor(resolveDatabasePath("sub/link.db")));
  EXPECT_NE(writerGateFor(resolveDatabasePath("a.db")), writerGateFor(resolveDatabasePath("b.db")));
}

}  // namespace
}  // namespace kelto
