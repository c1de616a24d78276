// Goal mode: while the user is away, a supervisor model decides after every agent turn what the
// user would do next toward one goal: reply (queued like a message the user typed), wait, or stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/http_server.hpp"

namespace kelto {

class DBRows;
class LiveTurn;

inline constexpr std::size_t kGoalTextLimit = 8000;
inline constexpr std::int64_t kGoalMaxSteps = 200;
inline constexpr std::size_t kGoalBodyLimit = 16384;
inline constexpr std::chrono::seconds kGoalDecisionTimeout{180};

// The supervisor's system text.
extern const std::string_view kGoalSupervisorPrompt;

// One row of goal_modes.
struct GoalMode {
  std::string decisionID{};
  std::string session{};
  std::string goal{};
  std::string model{};
  std::int64_t maxSteps = 0;
  std::int64_t steps = 0;
  std::string status{};  // active, deciding, waiting, stopped
  std::int64_t waitUntil = 0;
  std::string lastAction{};
  std::string lastReason{};
  std::string lastMessage{};
  std::string log{};  // JSON array of the 20 newest decisions
  std::int64_t startedAt = 0;
  std::int64_t updatedAt = 0;
};

// A supervisor's answer, validated.
struct GoalDecision {
  std::string action{};  // reply, wait, stop
  std::string message{};
  std::int64_t waitMinutes = 0;
  std::string reason{};
};

[[nodiscard]] Result<GoalMode> scanGoalMode(DBRows& rows);
// None for an empty key, without a database or on a read error.
[[nodiscard]] std::optional<GoalMode> goalModeFor(std::string_view session);
// Whether the conversation's goal mode exists and is not stopped.
[[nodiscard]] bool goalModeActive(std::string_view session);
// Conversations whose goal mode is not stopped.
[[nodiscard]] std::vector<std::string> activeGoalModes();

[[nodiscard]] Status startGoalMode(const std::string& session, std::string_view goal, std::string_view model,
                                   std::int64_t maxSteps);
[[nodiscard]] Status stopGoalMode(const std::string& session, std::string_view reason);
void cancelGoalDecision(const std::string& decisionID);
// active or waiting → deciding under a new decision id; the claimed row.
[[nodiscard]] std::optional<GoalMode> claimGoalDecision(const std::string& session);
[[nodiscard]] std::string lastAssistantText(const std::string& session);

// The turn-end hook.
void finishGoalTurn(LiveTurn& turn);
[[nodiscard]] std::string goalDecisionPrompt(std::string_view outcome, std::string_view lastMessage,
                                             const GoalMode& mode);
[[nodiscard]] Result<GoalDecision> parseGoalDecision(std::string_view answer);
// One decision for a claimed mode: the supervisor call and its commit (blocks; the hooks run it
// as a task of its own).
void runGoalDecision(const std::string& outcome, const std::string& lastMessage, const GoalMode& mode);
// Commits; a failed commit stops goal mode with the reason.
void applyGoalDecision(std::string_view outcome, const GoalDecision& d, const GoalMode& mode);
[[nodiscard]] Status commitGoalDecision(std::string_view outcome, const GoalDecision& d, const GoalMode& mode);
[[nodiscard]] std::string goalLogWith(std::string_view log, std::int64_t at, std::string_view action,
                                      std::string_view reason, std::string_view message, std::int64_t waitMinutes,
                                      std::string_view outcome);

// One pass of the message-queue tick.
void dispatchGoalWaits();
// Its selection of due waits (the pass's time as the one argument).
[[nodiscard]] std::string_view dueGoalWaitsSQL();
// Start-up: decisions a restart cut off are taken again by the next passes.
[[nodiscard]] Status recoverGoalModeRows();
void markGoalUserRow(std::int64_t rowID);
// The system-prompt section; empty without a goal or with a stopped one.
[[nodiscard]] std::string goalModePrompt(const std::string& session);
// The web view; none without a row.
[[nodiscard]] std::optional<nlohmann::ordered_json> goalModeUI(const std::string& session);
// "/ui/api/goal".
void uiHandleGoal(http::ResponseWriter& w, http::Request& r);

// Tests: waits until no decision task runs; whether it came to that within the limit.
[[nodiscard]] bool waitGoalDecisionsIdle(std::chrono::milliseconds limit);

}  // namespace kelto
