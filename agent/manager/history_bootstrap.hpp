// The manager's copy of the agent's conversations brought back: the bootstrap after the first
// successful check-in tops up conversations that lack rows, and /restore-history replaces the
// manager's conversations with exactly the rows it lists.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "manager/history_message.hpp"

namespace kelto {

class DBTx;

struct HistorySessionSummary {
  std::string sessionKey;
  std::int64_t count = 0;
};

// One answer of /api/agent/history. Messages that could not be read (no integer id, a time that
// does not parse) are left out and counted in `unreadable`.
struct HistoryResponse {
  std::int64_t agentID = 0;
  std::vector<HistorySessionSummary> sessions;
  std::vector<HistoryMessage> messages;
  int unreadable = 0;
};

// Letters, digits, "-", ".", "_" and ":" unchanged; every other byte as "%XX" (upper case).
[[nodiscard]] std::string urlEscape(std::string_view text);
// <manager_host>/api/agent/history?since_id=<n>&limit=<n>: every conversation's rows.
[[nodiscard]] std::string managerHistoryURL(std::int64_t sinceID, int limit);

// GET with the gateway bearer, 15 s; a status of 300 or more fails "manager returned %d: %s".
[[nodiscard]] Result<HistoryResponse> doHistoryGET(const Context& ctx, const std::string& url);
[[nodiscard]] Result<HistoryResponse> fetchHistorySummary(const Context& ctx);

// Pulls one page of a conversation after sinceID and inserts it in one transaction; returns the
// rows inserted. Rows at or below sinceID, out of order or unreadable are skipped.
[[nodiscard]] Result<int> pullAndInsertSession(const Context& ctx, const std::string& key, std::int64_t sinceID,
                                               int limit);

// At most once per process, on a managed agent with a database: tops up every conversation of the
// manager's summary that lacks rows, one page each, within 60 s (through clock).
void runHistoryBootstrap(const Context& ctx);
void runHistoryBootstrap(const Context& ctx, const Clock& clock);

// POST /restore-history {"restored_ids":[...]}.
void handleRestoreHistory(http::ResponseWriter& w, http::Request& r);

// What the restore asks of the history archive, above this subsystem; app installs it. Without it
// a restore answers 503.
struct HistoryRestoreHooks {
  // Moves one conversation's rows into the archive inside tx; returns how many were moved.
  std::function<Result<std::int64_t>(const Context&, DBTx&, const std::string& key, std::string_view reason,
                                     std::string_view deletedAt)>
      archiveSessionTx{};
  // After the commit: the archived conversations get their titles.
  std::function<void(std::string_view deletedAt)> archived{};
};
void setHistoryRestoreHooks(HistoryRestoreHooks hooks);

// Tests: clears the once-per-process flag.
void resetHistoryBootstrapForTesting();

}  // namespace kelto
