// The SQLite writer gate: one slot per database file, shared by every pool of the process that
// opens that file, so that only one statement or transaction writes at a time; and the file's
// group flush, which shares one flush of the write-ahead log among the commits waiting for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

// What a hold is for; a write from a thread that holds the gate already says which.
enum class GateHoldKind { statement, rows, transaction };

class WriterGate;
class DBDriverConn;

// The slot while held; released by release() or the destructor. Empty holds release nothing
// (PostgreSQL, statements inside a transaction).
class GateHold {
 public:
  GateHold() = default;
  GateHold(GateHold&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
  GateHold& operator=(GateHold&& o) noexcept;
  ~GateHold() { release(); }

  void release();
  explicit operator bool() const { return gate_ != nullptr; }
  WriterGate* gate() const { return gate_; }

 private:
  friend class WriterGate;
  explicit GateHold(WriterGate* g) : gate_(g) {}
  WriterGate* gate_ = nullptr;
};

class WriterGate {
 public:
  // What makes the file's commits durable; the default flushes its write-ahead log.
  using FlushFn = std::function<Status()>;

  explicit WriterGate(std::string path, FlushFn flush = {});
  WriterGate(const WriterGate&) = delete;
  WriterGate& operator=(const WriterGate&) = delete;

  const std::string& path() const { return path_; }

  // Waits, first come first served, until the slot is free or ctx ends (then ctx's error). A
  // calling thread that holds the slot already fails at once: it would wait for itself.
  [[nodiscard]] Result<GateHold> acquire(const Context& ctx, GateHoldKind kind);

  // Records that the calling thread now acts for the hold (a transaction used from another
  // thread than the one that began it).
  void noteHolderThread();

  bool held() const;
  // Threads waiting for the slot.
  size_t waiting() const;

  // Group flush. Commits are written without a flush; a writer whose commit must be durable
  // notes it once the commit has returned and then, with the slot given back, waits for a flush
  // that began after that. One flush runs at a time, and every commit noted while it runs is
  // covered by the next one, so writers that commit together share a flush.
  [[nodiscard]] std::uint64_t noteCommit();
  // Returns once a flush begun after the ticket was noted has ended: its error when it failed.
  // Not cancellable: the commit is made, and the wait is at most two flushes long.
  // A flush this writer runs goes through its connection's handle on the log when it has one.
  [[nodiscard]] Status awaitFlush(std::uint64_t ticket, DBDriverConn* through = nullptr);
  // Flushes run so far, and writers waiting for one.
  std::uint64_t flushes() const;
  size_t flushWaiting() const;

 private:
  friend class GateHold;
  struct Waiter {
    std::condition_variable_any cv;
    std::thread::id thread;
    GateHoldKind kind;
    bool granted = false;
  };
  struct FlushWaiter {
    std::uint64_t ticket;
    bool done = false;
    std::optional<Error> err;
  };
  void release();
  Status flushLog(DBDriverConn* through) const;

  const std::string path_;
  mutable std::mutex mu_;
  bool held_ = false;
  GateHoldKind kind_ = GateHoldKind::statement;
  std::atomic<std::thread::id> holder_{};
  std::deque<Waiter*> queue_;

  const FlushFn flush_;
  std::atomic<std::uint64_t> noted_{0};
  mutable std::mutex flushMu_;
  std::condition_variable flushCv_;
  bool flushing_ = false;
  std::uint64_t flushTarget_ = 0;         // the running flush covers tickets up to this one
  std::uint64_t flushedThrough_ = 0;      // every ticket up to this one is on disk
  std::uint64_t flushCount_ = 0;
  std::vector<FlushWaiter*> flushRound_;  // answered by the running flush
  std::vector<FlushWaiter*> flushNext_;   // answered by the next one
};

// The clock that times waits for the slot and holds of it: a wait or a transaction's hold longer
// than a second is logged ("[db-write] waited ...", "... held writer for ...").
[[nodiscard]] const Clock& writerGateClock();
// Replaces that clock (nullptr: the real one again). The clock must outlive its use.
void setWriterGateClockForTesting(const Clock* clock);

// The path under which a database file's gate is registered: absolute and lexically clean, with
// symbolic links resolved. A file that does not exist yet resolves through its folder, so that
// opening the same path before and after the file is created yields the same gate.
[[nodiscard]] std::string resolveDatabasePath(std::string_view path);

// The process-wide gate of a resolved path, created on first use and kept for the process's life.
[[nodiscard]] std::shared_ptr<WriterGate> writerGateFor(const std::string& resolvedPath);

}  // namespace kelto
