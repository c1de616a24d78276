// How an API-engine turn ends: the finish_task report, its checks and the final answer built from
// it, and the judgements taken when the model stops without a report (an early stop that still
// promises work, and whether one more automatic continuation is allowed).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "models/message.hpp"
#include "turns/turn_outcome.hpp"

namespace kelto {

// The decoded input of finish_task.
struct TaskFinish {
  std::string outcome{};  // "completed", "blocked" or "needs_input"
  std::string summary{};  // the whole user-facing answer, trimmed
  std::vector<std::string> remainingWork{};
  std::string blocker{};
  std::string completionScope{};  // "", "saved_work" or "current_request"
  std::string scopeReason{};
};

// Marks a rejected report as a format fault the model repairs by calling finish_task again;
// other rejections go back as a tool error.
struct TaskFinishFormatError {};
[[nodiscard]] Error finishFormatError(std::string text);
[[nodiscard]] Error finishFormatError(std::string text, Error cause);
// Anywhere in a chain of wrapped errors.
[[nodiscard]] bool isTaskFinishFormatError(const Error& err);

[[nodiscard]] ToolDefinition taskFinishDefinition();
// The turn's tools before the turn loop adds its own: the conversation's catalogue with
// finish_task last, through the project tool policy; none for a compatible server without tools.
[[nodiscard]] std::vector<ToolDefinition> standardTurnTools(const std::string& session);

// A rejection is an error whose text goes back to the model; isTaskFinishFormatError tells which way.
// approvalPending: a tool action of this turn is held for the user's approval.
[[nodiscard]] Result<TaskFinish> parseTaskFinish(std::string_view rawInput, bool approvalPending);
// The answer shown for an accepted report; answerText is the prose of the same response.
[[nodiscard]] Result<std::string> finalText(const TaskFinish& finish, std::string_view answerText);
// The runtime text for the round after a format rejection, the tool's input schema appended.
[[nodiscard]] std::string taskFinishRepairPrompt(std::string_view rejection);

// The reply's own lines: fenced code, quotation lines and quoted spans removed, list markers and
// bold marks stripped; empty lines stay.
[[nodiscard]] std::vector<std::string> ownCompletionLines(std::string_view text);
// The clauses of the answer's own lines that make a present, positive claim, one per line.
[[nodiscard]] std::string currentClaimText(std::string_view answer);

// Whether an own line promises further execution (a bare "continuing", or first-person intent).
[[nodiscard]] bool promisedWork(std::string_view text);
// The user's message, trimmed, asks to stop, pause or only explain (skips the nudges that push work).
[[nodiscard]] bool stopOrExplainRequest(std::string_view userMessage);
// The reply stops while promising more work, or asks whether to go on after tools ran.
// evidence.instructions carries the turn's user messages.
[[nodiscard]] bool prematureStop(std::string_view reply, const TurnEvidence& evidence, bool approvalPending);
// Distinct successful results of tools that do real work (bookkeeping tools left out).
[[nodiscard]] std::size_t substantiveProgress(const TurnEvidence& evidence);

// At most 8 automatic continuations per turn, none after three checks in a row without progress.
// One per turn, owned by the turn loop.
class ContinuationGuard {
 public:
  [[nodiscard]] bool allow(const TurnEvidence& evidence);
  // Continuations allowed so far, and checks in a row without progress at the last one.
  [[nodiscard]] int allowed() const { return allowed_; }
  [[nodiscard]] int withoutProgress() const { return withoutProgress_; }

 private:
  int allowed_ = 0;
  int withoutProgress_ = 0;
  std::size_t lastProgress_ = 0;
};

// What the contract asks of subsystems above the turns.
struct CompletionContractHooks {
  // The reply holds a question block with options that the session layer accepts; unset: never.
  std::function<bool(std::string_view reply)> askUserBlock{};
};
void setCompletionContractHooks(CompletionContractHooks hooks);

}  // namespace kelto
