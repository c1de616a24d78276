// The SQLite writer gate: one slot per database file, shared by every pool of the process that
// opens that file, so that only one statement or transaction writes at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

// What a hold is for; a write from a thread that holds the gate already says which.
enum class GateHoldKind { statement, rows, transaction };

class WriterGate;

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
  explicit WriterGate(std::string path) : path_(std::move(path)) {}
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

 private:
  friend class GateHold;
  struct Waiter {
    std::condition_variable_any cv;
    std::thread::id thread;
    GateHoldKind kind;
    bool granted = false;
  };
  void release();

  const std::string path_;
  mutable std::mutex mu_;
  bool held_ = false;
  GateHoldKind kind_ = GateHoldKind::statement;
  std::atomic<std::thread::id> holder_{};
  std::deque<Waiter*> queue_;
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
