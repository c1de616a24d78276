// The SQLite writer gate and its process-wide registry.
#include "core/db/writer_gate.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sqlite3.h>
#include <unistd.h>
#include <unordered_map>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/db/database.hpp"
#include "core/db/driver.hpp"

namespace kelto {
namespace {

constexpr std::chrono::seconds kSlowWait{1};

std::atomic<const Clock*> gClock{nullptr};

Error selfWaitError(GateHoldKind heldFor) {
  switch (heldFor) {
    case GateHoldKind::transaction:
      return Error(
          "database write through the pool while this thread holds an open transaction on the same "
          "file; write through the transaction");
    case GateHoldKind::rows:
      return Error(
          "database write through the pool while this thread holds open rows of a writing query on "
          "the same file; close them first");
    case GateHoldKind::statement: break;
  }
  return Error("database write through the pool while this thread is running a write on the same file");
}

Error flushError(const std::string& file, int err) {
  return Error(fmt::format("disk I/O error: flushing {}: {}", file, std::strerror(err)))
      .withDetail(DBErrorDetail{SQLITE_IOERR_FSYNC, {}});
}

// fdatasync on a descriptor of our own: the kernel flushes the file's pages whoever wrote them.
Status syncFile(const std::string& file, bool& missing) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    return missing ? Status{} : fail(flushError(file, errno));
  }
  const int rc = ::fdatasync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail(flushError(file, err));
  return {};
}

}  // namespace

GateHold& GateHold::operator=(GateHold&& o) noexcept {
  if (this != &o) {
    release();
    gate_ = std::exchange(o.gate_, nullptr);
  }
  return *this;
}

void GateHold::release() {
  if (WriterGate* g = std::exchange(gate_, nullptr)) g->release();
}

WriterGate::WriterGate(std::string path, FlushFn flush) : path_(std::move(path)), flush_(std::move(flush)) {}

Result<GateHold> WriterGate::acquire(const Context& ctx, GateHoldKind kind) {
  // A context that has ended never starts a statement, even when the slot is free.
  if (ctx.done()) return fail(ctx.err().value_or(errCanceled()));
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock lk(mu_);
  if (!held_) {
    held_ = true;
    kind_ = kind;
    holder_.store(me, std::memory_order_relaxed);
    return GateHold(this);
  }
  if (holder_.load(std::memory_order_relaxed) == me) return fail(selfWaitError(kind_));

  const Clock& clock = writerGateClock();
  const auto start = clock.now();
  Waiter w;
  w.thread = me;
  w.kind = kind;
  queue_.push_back(&w);
  if (!w.cv.wait(lk, ctx.stopToken(), [&] { return w.granted; })) {
    queue_.erase(std::find(queue_.begin(), queue_.end(), &w));
    return fail(ctx.err().value_or(errCanceled()));
  }
  lk.unlock();
  auto waited = clock.now() - start;
  if (waited > kSlowWait) {
    KLOG("[db-write] waited {} for SQLite writer",
         formatDuration(std::chrono::round<std::chrono::milliseconds>(waited)));
  }
  return GateHold(this);
}

void WriterGate::release() {
  std::lock_guard lk(mu_);
  if (queue_.empty()) {
    held_ = false;
    holder_.store(std::thread::id(), std::memory_order_relaxed);
    return;
  }
  // Hand the slot straight to the longest waiter, so that a busy writer cannot starve the others.
  Waiter* w = queue_.front();
  queue_.pop_front();
  w->granted = true;
  kind_ = w->kind;
  holder_.store(w->thread, std::memory_order_relaxed);
  // Under the lock: the waiter's record lives on its stack and goes once it can take the lock.
  w->cv.notify_one();
}

void WriterGate::noteHolderThread() {
  const std::thread::id me = std::this_thread::get_id();
  if (holder_.load(std::memory_order_relaxed) != me) holder_.store(me, std::memory_order_relaxed);
}

bool WriterGate::held() const {
  std::lock_guard lk(mu_);
  return held_;
}

size_t WriterGate::waiting() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

std::uint64_t WriterGate::noteCommit() { return noted_.fetch_add(1, std::memory_order_acq_rel) + 1; }

Status WriterGate::awaitFlush(std::uint64_t ticket, DBDriverConn* through) {
  std::unique_lock lk(flushMu_);
  if (flushedThrough_ >= ticket) return {};
  FlushWaiter me{ticket, false, std::nullopt};
  // Noted before the running flush began: that flush covers it.
  (flushing_ && ticket <= flushTarget_ ? flushRound_ : flushNext_).push_back(&me);
  while (!me.done) {
    if (flushing_) {
      flushCv_.wait(lk);
      continue;
    }
    // No flush running: this thread runs the next one, for itself and everyone waiting.
    flushing_ = true;
    flushTarget_ = noted_.load(std::memory_order_acquire);
    flushRound_.swap(flushNext_);
    lk.unlock();
    Status st = flush_ ? flush_() : flushLog(through);
    lk.lock();
    ++flushCount_;
    if (st) flushedThrough_ = std::max(flushedThrough_, flushTarget_);
    for (FlushWaiter* w : flushRound_) {
      w->done = true;
      if (!st) w->err = st.error();
    }
    flushRound_.clear();
    flushing_ = false;
    // Woken after the unlock, the waiters do not queue up on the lock at once.
    lk.unlock();
    flushCv_.notify_all();
    lk.lock();
  }
  if (me.err) return fail(*me.err);
  return {};
}

std::uint64_t WriterGate::flushes() const {
  std::lock_guard lk(flushMu_);
  return flushCount_;
}

size_t WriterGate::flushWaiting() const {
  std::lock_guard lk(flushMu_);
  return flushRound_.size() + flushNext_.size();
}

// The log holds every commit not yet checkpointed. It is gone only after the last connection
// checkpointed it into the main file, flushing that; the main file is flushed then all the same.
Status WriterGate::flushLog(DBDriverConn* through) const {
  if (const std::optional<int> err = through != nullptr ? through->syncLog() : std::nullopt) {
    if (*err != 0) return fail(flushError(path_ + "-wal", *err));
    return {};
  }
  bool missing = false;
  TRY(syncFile(path_ + "-wal", missing));
  if (missing) TRY(syncFile(path_, missing));
  return {};
}

const Clock& writerGateClock() {
  const Clock* c = gClock.load(std::memory_order_acquire);
  return c ? *c : realClock();
}

void setWriterGateClockForTesting(const Clock* clock) { gClock.store(clock, std::memory_order_release); }

std::string resolveDatabasePath(std::string_view path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec);
  if (ec) return std::string(path);
  abs = abs.lexically_normal();
  fs::path real = fs::canonical(abs, ec);
  if (!ec) return real.string();
  if (abs.has_filename()) {
    fs::path dir = fs::canonical(abs.parent_path(), ec);
    if (!ec) return (dir / abs.filename()).string();
  }
  return abs.string();
}

std::shared_ptr<WriterGate> writerGateFor(const std::string& resolvedPath) {
  struct Registry {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<WriterGate>> gates;
  };
  static Registry* registry = new Registry();  // never destroyed: pools may close during exit
  std::lock_guard lk(registry->mu);
  auto& gate = registry->gates[resolvedPath];
  if (!gate) gate = std::make_shared<WriterGate>(resolvedPath);
  return gate;
}

}  // namespace kelto
