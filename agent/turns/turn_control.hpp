// Turn registry services used by control routes and other subsystems: counting, stopping, the
// active-turn counter, the dispatch lock, and the hooks through which turns reach the subsystems
// above them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace kelto {

class LiveTurn;
struct SSEEvent;

// Registered turns that are not done yet.
int liveTurnCount();
// The conversations of those turns.
std::vector<std::string> runningTurnKeys();
// Stops goal modes and cancels every running turn with "Stopped by the user"; how many
// conversations were stopped.
int cancelAllTurns();
// Stops everything running for one conversation; whether anything was stopped.
bool cancelTurnWithCause(const std::string& sessionKey, std::optional<Error> cause);
// Waits up to `bound` for the conversation's turn to end, its last rows written; whether it did.
// Removing a conversation waits here after the stop, or the stopped turn's closing rows would
// bring the conversation back.
bool waitForTurnEnd(const std::string& sessionKey, std::chrono::milliseconds bound);

// Serialises turn starts by the dispatchers with control actions (stop, clear, card answers).
std::mutex& dispatchLock();

// Agent loops running per conversation. markTurnActive holds the read side of the session write
// gate, so a conversation being removed or reset is not marked active halfway.
void markTurnActive(const std::string& sessionKey);
void markTurnDone(const std::string& sessionKey);
bool isTurnActive(const std::string& sessionKey);

// What turn control asks of subsystems above it; app fills these in. Empty members do nothing
// (or report nothing stopped), which is what a build without those subsystems needs.
struct TurnControlHooks {
  std::function<void(const std::string& key)> touchSessionActivity;
  std::function<void(const std::string& key)> cancelPendingUserInputs;  // empty key: all
  std::function<void(const std::string& key, const std::string& reason)> pauseWork;
  std::function<void(const std::string& key, const std::string& reason)> pauseCycleLoop;
  // Whether the conversation has a goal mode whose status is not "stopped".
  std::function<bool(const std::string& key)> goalModeActive;
  std::function<Status(const std::string& key, const std::string& reason)> stopGoalMode;
  // Conversations whose goal mode is not stopped.
  std::function<std::vector<std::string>()> activeGoalModes;
  // A child conversation marks its own rows stopped; whether a row changed.
  std::function<bool(const std::string& childKey)> markChildStopped;
  // Stops the queued and running children of a conversation; whether one stop succeeded.
  std::function<bool(const std::string& key)> stopChildren;
  // The mesh link and the turn-end hooks of queue, work, cycles, goals and subagents.
  std::function<void(LiveTurn& turn)> meshTurnStarted;
  std::function<void(LiveTurn& turn, bool success)> meshTurnFinished;
  // Side channels of every published event: mesh notices and the SDK's public event log.
  std::function<void(LiveTurn& turn, const SSEEvent& event)> meshTurnEvent;
  std::function<void(const std::string& key, const SSEEvent& event)> sdkRecordEvent;
  std::function<void(LiveTurn& turn, bool success)> finishMessageQueue;
  std::function<void(LiveTurn& turn)> finishWorkTurn;
  std::function<void(LiveTurn& turn)> finishCycleTurn;
  std::function<void(LiveTurn& turn)> finishGoalTurn;
  std::function<void(LiveTurn& turn)> finishLocalSubagent;
  std::function<int()> geminiLiveCount;
  std::function<void()> restartSelf;
};

// Installs the hooks (start-up, before any turn; tests).
void setTurnControlHooks(TurnControlHooks hooks);
std::shared_ptr<const TurnControlHooks> turnControlHooks();

}  // namespace kelto
