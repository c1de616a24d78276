// Delivering a process's callbacks one at a time in seq order with back-off; discarding them: the
// clearing flag, the polled wait for the process lock and the one transaction that ends them.
#include "processes/process_callbacks.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/log.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "processes/process_exchange.hpp"
#include "processes/process_store.hpp"
#include "session/vault_seal.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

Status checkDiscard(std::string_view processID, std::string_view projectID) {
  const ProjectProcess p = TRY(readProjectProcess(processID));
  if (p.projectID != projectID) return fail(Error::wrapping("Process not found", errNoRows()));
  if (p.active > 0) return fail("Wait for active sessions to finish before clearing callbacks");
  return {};
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct PendingCallback {
  std::int64_t seq = 0;
  std::string eventID, url, payload;
  std::int64_t attempts = 0, nextAttempt = 0;
};

// The stored event, opened and checked.
Result<std::string> openPayload(const PendingCallback& row) {
  std::string json = TRY(vaultDecrypt(row.payload));
  processwire::Callback cb;
  TRY(processwire::decodeWireText(json, cb));
  return json;
}

// One event to its URL; success only for an accepted answer naming this event.
Status sendCallback(const Context& ctx, const PendingCallback& row, const std::string& json,
                    const ProjectProcess& p) {
  const std::string answer = TRY(processExchangeJSON(ctx, row.url, "callback", json, p));
  processwire::Ack ack;
  if (!processwire::decodeWireText(answer, ack) || !ack.accepted || ack.eventID != row.eventID) {
    return fail(processwire::errAuthentication());
  }
  return {};
}

}  // namespace

std::int64_t processCallbackDelay(std::int64_t attempts) {
  const std::int64_t n = std::clamp<std::int64_t>(attempts, 0, 8);
  return std::min<std::int64_t>(5 * (std::int64_t{1} << n), 900);
}

Status deliverProcessCallbacks(const Context& ctx, const ProjectProcess& p) {
  auto db = agentDB();
  if (!db) return fail("db not initialized");
  ProcessLock& lock = processMutex(p.id);
  for (int sent = 0; sent < 32; ++sent) {
    if (lock.clearingCallbacks.load()) return {};
    PendingCallback row;
    if (auto st = db->queryRow(ctx,
                               "SELECT seq, event_id, callback_url, payload, attempts, next_attempt FROM "
                               "process_callbacks WHERE process_id=? AND delivered=0 ORDER BY seq LIMIT 1",
                               dbArgs(p.id), row.seq, row.eventID, row.url, row.payload, row.attempts,
                               row.nextAttempt);
        !st) {
      if (st.error().is(errNoRows())) return {};
      return st;
    }
    // Later events wait behind it, so they arrive in the order they were made.
    const std::int64_t now = unixNow();
    if (now < row.nextAttempt) return {};
    // An unreadable payload gets no new delay: it fails the same way until discarded.
    const std::string json = TRY(openPayload(row));
    if (auto st = sendCallback(ctx, row, json, p); !st) {
      (void)db->exec(Context::background(),
                     "UPDATE process_callbacks SET next_attempt=?, attempts=attempts+1 WHERE seq=?",
                     dbArgs(now + processCallbackDelay(row.attempts), row.seq));
      return st;
    }
    TRY(db->exec(Context::background(), "UPDATE process_callbacks SET delivered=1, payload='' WHERE seq=?",
                 dbArgs(row.seq)));
  }
  return {};
}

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
