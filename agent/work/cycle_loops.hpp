// Cycle loops: a conversation repeats a standing instruction at an interval the model chooses.
// Each cycle is a runtime turn that sees only the loop brief and the last receipt, and ends with
// finish_cycle, which saves a summary and the state and arms the next cycle.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "models/message.hpp"
#include "turns/turn_start.hpp"

namespace kelto {

class DBRows;
class DBTx;
class LiveTurn;

inline constexpr std::size_t kCycleSummaryLimit = 2048;
inline constexpr std::size_t kCycleInstructionsLimit = 8192;
inline constexpr std::size_t kCycleNameLimit = 120;
inline constexpr std::size_t kCycleStateLimit = 32768;

// One row of cycle_loops.
struct CycleLoop {
  std::int64_t id = 0;
  std::string session{};
  std::string name{};
  std::string instructions{};
  std::string state{};  // the raw JSON the model saved, or empty
  std::int64_t cycleNo = 0;
  std::int64_t interval = 0;  // seconds
  std::int64_t nextAt = 0;
  std::string status{};  // waiting, running, paused, stopped
  std::string reason{};
  std::string lastSummary{};
  std::int64_t lastFinished = 0;
  std::int64_t runStarted = 0;
  std::int64_t boundary = 0;
  std::int64_t failures = 0;
  std::int64_t created = 0;
  std::int64_t updated = 0;
};

// The decoded input of finish_cycle; `state` holds the value's text exactly as the model wrote it.
struct FinishCycleInput {
  std::string summary{};
  std::optional<std::string> state{};
  std::string instructions{};
  std::string name{};
  std::string nextIn{};
  bool stop = false;
};

[[nodiscard]] ToolDefinition finishCycleDefinition();

[[nodiscard]] Result<CycleLoop> scanCycleLoop(DBRows& rows);
// The conversation's loop; none for an empty key, without a database or on a read error.
[[nodiscard]] std::optional<CycleLoop> cycleLoopFor(std::string_view session);
// Whether the conversation has a loop that is not stopped.
[[nodiscard]] bool cycleLoopActive(std::string_view session);

[[nodiscard]] Result<std::chrono::nanoseconds> parseCycleInterval(std::string_view text);
// Strict: unknown members, and members of the wrong kind, are refused ("finish_cycle: ...").
[[nodiscard]] Result<FinishCycleInput> decodeFinishCycleInput(std::string_view raw);
[[nodiscard]] std::string cycleReceiptText(std::int64_t cycle, std::chrono::nanoseconds interval,
                                           std::string_view summary);

// One finish_cycle call, under the dispatch lock. With a commit the apply step runs inside the
// transaction that stores the receipt row; without one in a transaction of its own.
[[nodiscard]] Result<FinishCycleResult> saveFinishCycle(const Context& ctx, const std::string& session,
                                                        std::string_view raw, bool held,
                                                        const FinishCycleCommit* commit);
// The turn loop's road to it: a cycle turn needs its loop running, the receipt row's transaction
// re-checks that, and a saved cycle archives older cycles and is logged.
[[nodiscard]] Result<FinishCycleResult> finishCycleCall(const Context& ctx, const std::string& session,
                                                        std::string_view raw, bool held,
                                                        const FinishCycleCommit& storeAnswer);

// The marker row a cycle turn starts with ("⟲ cycle N").
[[nodiscard]] Result<std::int64_t> insertCycleMarker(const Context& ctx, const std::string& session);
[[nodiscard]] std::string cycleWakeMessage(const CycleLoop& loop);
// The loop brief of the system prompt; empty without a loop.
[[nodiscard]] std::string cycleLoopPrompt(const std::string& session);

// One pass of the message-queue tick, under the dispatch lock.
void dispatchCycleLoops();
// Its selection of due loops (the pass's time as the one argument).
[[nodiscard]] std::string_view dueCycleLoopsSQL();
void pauseCycleLoop(const std::string& session, std::string_view reason);
// The turn-end hook.
void finishCycleTurn(LiveTurn& turn);
// Moves the detail rows of cycles older than the five newest saved ones to the archive.
void archiveOldCycleDetails(const std::string& session);
[[nodiscard]] Status archiveCycleRows(const std::string& session, std::int64_t receiptID);
// Start-up: loops left running are paused (an unknown tool outcome since the boundary) or re-armed.
[[nodiscard]] Status recoverCycleLoopRows();
// "run", "stop", "pause" or "resume" from the web UI, under the dispatch lock.
[[nodiscard]] Status controlCycleLoop(const std::string& session, std::string_view action);

// The web view of one loop; none without a loop.
[[nodiscard]] std::optional<nlohmann::ordered_json> cycleLoopUI(const std::string& session);
struct CycleLoopPage {
  std::vector<nlohmann::ordered_json> loops{};
  std::int64_t next = 0;  // the 50th id when more exist
};
[[nodiscard]] Result<CycleLoopPage> listCycleLoopsUI(const std::string& session, const std::string& project,
                                                     std::int64_t before);
// "/ui/api/cycles".
void uiHandleCycles(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
