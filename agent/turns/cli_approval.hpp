// Approval of a coding CLI's tool calls: the CLI calls the agent's tools outside the turn loop, so
// a held call stops the CLI run and the turn ends with the approval card ("needs_input").
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "turns/permission_gate.hpp"
#include "turns/turn_context.hpp"

namespace kelto {

inline constexpr std::string_view kCLIApprovalUnavailable =
    "PENDING_APPROVAL\nThis action was NOT executed. An interactive approval is unavailable in this "
    "execution "
    "context. Continue from a Kelto conversation.";
inline constexpr std::string_view kCLIApprovalAlreadyWaiting =
    "PENDING_APPROVAL\nThis turn is already waiting for user approval. No further tools were executed.";
inline constexpr std::string_view kCLIApprovalStepNotSaved =
    "The action was NOT executed: could not save the pending approval's execution context.";
inline constexpr std::string_view kCLIApprovalCardNotSaved =
    "The action was not executed, but Kelto could not save its approval request. Check conversation storage "
    "before retrying.";

// One per CLI turn, shared by the turn task and the tool bridge's request handlers.
class CLIApprovalTurn {
 public:
  // saveCtx carries the turn's values (its chat presentation) and outlives the run's cancellation.
  CLIApprovalTurn(Context saveCtx, CancelFunc cancel, std::string session, TurnEventSink emit);

  [[nodiscard]] std::optional<OutOfBoxAction> pending() const;
  // Saves the card of the held action once; every call returns that one save's outcome.
  [[nodiscard]] Status saveQuestion(const Context& ctx, const std::string& session, const std::string& draft);
  [[nodiscard]] std::string hold(const Context& ctx, const OutOfBoxAction& action);
  // Turns ev into the question "done" and sends it, unless nothing is held or it was sent already.
  // Returns whether ev was consumed.
  bool sendQuestion(SSEEvent ev);
  // The engine's sink while a CLI turn runs: after a hold its "done" becomes the question and
  // "chunk", "thinking" and "error" are dropped.
  void filter(SSEEvent ev);

 private:
  mutable std::mutex mu_;
  Context saveCtx_;
  std::optional<OutOfBoxAction> action_;
  CancelFunc cancel_;
  std::string session_;
  TurnEventSink emit_;
  bool sent_ = false;
  std::once_flag save_;
  Status saveErr_;
};

struct CLIApprovalScope {
  Context ctx;                   // cancelled when an action is held
  TurnEventSink emit;            // hand to the engine in place of the turn's sink
  std::function<void()> finish;  // run when the engine returns: sends the question if still due
};
[[nodiscard]] CLIApprovalScope withCLIApprovalTurn(const Context& parent, const std::string& session,
                                                   TurnEventSink emit);
[[nodiscard]] CLIApprovalTurn* cliApprovalTurnFromContext(const Context& ctx);

// For the tool bridge: records the action as a blocked step on the conversation's newest user row,
// holds it and stops the CLI run. Returns the tool result to give the CLI (as an error result).
[[nodiscard]] std::string holdCLIAction(const Context& ctx, const OutOfBoxAction& action);

}  // namespace kelto
