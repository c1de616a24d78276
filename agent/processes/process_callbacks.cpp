// Discarding a process's pending callbacks: the clearing flag, the polled wait for the process
// lock and the one transaction that ends the pending events.
#include "processes/process_callbacks.hpp"

#include <chrono>
#include <mutex>

#include "base/log.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "processes/process_store.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

Status checkDiscard(std::string_view processID, std::string_view projectID) {
  const ProjectProcess p = TRY(readProjectProcess(processID));
  if (p.projectID != projectID) return fail(Error::wrapping("Process not found", errNoRows()));
  if (p.active > 0) return fail("Wait for active sessions to finish before clearing callbacks");
  return {};
}

}  // namespace

Result<std::int64_t> discardProcessCallbacks(const Context& ctx, std::string_view processID,
                                             std::string_view projectID) {
  TRY(checkDiscard(processID, projectID));
  ProcessLock& lock = processMutex(processID);
  if (lock.clearingCallbacks.exchange(true)) return fail("Callbacks are already being cleared");
  struct ClearFlag {
    ProcessLock& lock;
    ~ClearFlag() { lock.clearingCallbacks.store(false); }
  } clearFlag{lock};

  auto bounded = withTimeout(ctx, 25s);
  // Ticks skip the process now; a running one finishes its exchange first.
  std::unique_lock held(lock.mu, std::try_to_lock);
  while (!held.owns_lock()) {
    if (!sleepFor(bounded.ctx, 25ms)) {
      return fail("Callback clearing was cancelled or timed out; refresh and try again");
    }
    held = std::unique_lock(lock.mu, std::try_to_lock);
  }
  if (auto err = bounded.ctx.err()) return fail(*err);
  TRY(checkDiscard(processID, projectID));

  auto db = agentDB();
  if (!db) return fail("db not initialized");
  DBTx tx = TRY(db->begin(bounded.ctx));
  const DBExecResult cleared =
      TRY(tx.exec(bounded.ctx, "UPDATE process_callbacks SET delivered=2, payload='' WHERE process_id=? AND delivered=0",
                  dbArgs(processID)));
  if (cleared.rowsAffected > 0) {
    // A blocked process keeps the reason it is blocked.
    TRY(tx.exec(bounded.ctx,
                "UPDATE project_processes SET next_poll=0, last_error=CASE WHEN blocked=1 THEN last_error ELSE '' END "
                "WHERE id=? AND project_id=?",
                dbArgs(processID, projectID)));
  }
  TRY(tx.commit());
  KLOG("[processes] operator cleared {} pending callbacks for process {}", cleared.rowsAffected, processID);
  return cleared.rowsAffected;
}

}  // namespace kelto
