// Local children as the turn machinery runs them: the gate before a child's turn starts, the
// marks at its start and end, the stops from above, the recovery after a restart, and the rule
// that delegated input is never a chat command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "subagents/subagent_results.hpp"

namespace kelto {

class DBTx;
class Context;

// Running children allowed across the agent.
inline constexpr std::int64_t kMaxRunningSubagents = 16;

// Whether a dispatcher may start a turn of the conversation now: always for a conversation that
// is no child; for a child, only while it is not archived, its parent runs fewer children than
// the parallel limit and fewer than 16 children run in all. Any failed read refuses.
[[nodiscard]] bool localSubagentDispatchAllowed(std::string_view session);

// The same rule for one dispatcher pass over many conversations: the counts are read once, and
// each child the pass starts is counted as running against them, so a pass never starts more
// than the limits allow before those starts are read back. A failed read refuses every child.
class LocalSubagentPassGate {
 public:
  [[nodiscard]] static LocalSubagentPassGate read(const std::vector<std::string>& sessions);
  [[nodiscard]] bool allowed(std::string_view session) const;
  void started(std::string_view session);

 private:
  struct Child {
    std::string parent{};
    bool archived = false;
  };
  // Both sorted by key.
  std::vector<std::pair<std::string, Child>> children_{};
  std::vector<std::pair<std::string, std::int64_t>> runningByParent_{};
  std::int64_t running_ = 0;
  bool failed_ = false;
};

// A child's turn starts: running, its previous result, error, report and result file cleared.
// Nothing for a key that is not a child's.
[[nodiscard]] Status localSubagentStarted(std::string_view session);
[[nodiscard]] Status localSubagentStartedTx(const Context& ctx, DBTx& tx, std::string_view session);

// What a child's turn published, in order, as its finish reads it.
struct ChildTurnEvent {
  std::string type{};
  std::string content{};
  std::string status{};
};
struct ChildTurnEnd {
  std::string session{};
  std::vector<ChildTurnEvent> events{};
  bool failed = false;  // the turn was marked failed
};
// The row a finished turn leaves: status, result (the last done content) and error.
struct ChildTurnOutcome {
  std::string status{};
  std::string result{};
  std::string error{};
};
// The decision alone: from the events, the failed mark, the stored status and whether undelivered
// rows wait in an unpaused queue.
[[nodiscard]] ChildTurnOutcome childTurnOutcome(const ChildTurnEnd& end, std::string_view storedStatus,
                                                bool queueWaiting);
// The finish of a child's turn: decides and stores the row, with the automatic result file. The
// caller holds the turn registry's mutex, outside any transaction, and has checked that the turn
// is still the conversation's latest. Reports nothing: a failed write leaves the previous row.
void finishLocalSubagent(const ChildTurnEnd& end, const SubagentFinalArtifact& artifact);

// At start-up: running children, and interrupted ones whose durable work can resume, become
// queued when that work exists, else interrupted with the restart message.
[[nodiscard]] Status recoverLocalSubagents();

// A queued child whose queue paused for the agent lock or a failed start waits for the user.
void markChildWaitingInput(std::string_view session, std::string_view reason);
// A child's stop of itself: a queued or running child becomes stopped; whether a row changed.
[[nodiscard]] bool markChildStopped(std::string_view session);
// The stop of a parent: each queued or running child stopped without closing; whether one
// stop succeeded.
[[nodiscard]] bool stopLocalSubagentChildren(std::string_view parent);

// The web chat commands, except for delegated input (a parent's instruction, saved work, a
// cycle, goal mode or a message between conversations), which always goes to the model.
[[nodiscard]] std::optional<std::string> handleUIChatSlashUnlessDelegated(std::string_view session,
                                                                         std::string_view text, bool delegated);

}  // namespace kelto
