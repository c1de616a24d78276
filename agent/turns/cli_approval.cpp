// Holding a coding CLI's tool call for the user's approval.
#include "turns/cli_approval.hpp"

#include "base/log.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/request_context.hpp"
#include "turns/cli_chat.hpp"
#include "turns/execution_history.hpp"
#include "turns/turn_event.hpp"

namespace kelto {
namespace {

// Stops a CLI run at a tool call that needs approval and ends its turn with a question. The turn
// object travels in the run's context, where the tool bridge finds it; a hold records the call,
// keeps the action and cancels the run. The engine's events pass through a filter that turns its
// "done" into the question, and the scope's finish sends the question if no "done" did. One mutex
// guards the held action and the sent flag, since both sides touch them.
const ContextKey<std::shared_ptr<CLIApprovalTurn>> kApprovalKey{"cli approval turn"};

}  // namespace

CLIApprovalTurn::CLIApprovalTurn(Context saveCtx, CancelFunc cancel, std::string session, TurnEventSink emit)
    : saveCtx_(std::move(saveCtx)),
      cancel_(std::move(cancel)),
      session_(std::move(session)),
      emit_(std::move(emit)) {}

std::optional<OutOfBoxAction> CLIApprovalTurn::pending() const {
  std::lock_guard lk(mu_);
  return action_;
}

Status CLIApprovalTurn::saveQuestion(const Context& ctx, const std::string& session,
                                     const std::string& draft) {
  // Call this only after a hold: a call with nothing held also spends the once, and its failure is
  // what later calls get.
  std::call_once(save_, [&] {
    // Takes the mutex itself, so the caller must not be holding it.
    std::optional<OutOfBoxAction> action = pending();
    if (!action) {
      saveErr_ = fail("no action is waiting for approval");
      return;
    }
    saveErr_ = saveCLIChatAnswer(ctx, session, renderPermissionQuestion(*action), draft);
  });
  return saveErr_;
}

std::string CLIApprovalTurn::hold(const Context& ctx, const OutOfBoxAction& action) {
  std::unique_lock lk(mu_);
  if (action_) return std::string(kCLIApprovalAlreadyWaiting);
  std::string session = sessionKeyFromCtx(ctx);
  if (session.empty()) session = session_;
  // Recorded before the hold, so a second call cannot slip in while the step is written.
  Status recorded = [&]() -> Status {
    auto db = agentDB();
    if (!db) return fail("database unavailable");
    std::int64_t userRow = 0;
    TRY(db->queryRow(ctx, "SELECT COALESCE(MAX(id),0) FROM conversations WHERE session_key=? AND role='user'",
                     dbArgs(session), userRow));
    // The query yields 0 when the conversation has no user row, and the step needs one to attach
    // to.
    if (userRow == 0) return fail("conversation input is missing");
    const std::int64_t step =
        TRY(startExecutionStep(ctx, session, userRow, action.tool, action.rawArgs, nullptr));
    return finishExecutionStep(ctx, step, action.tool, action.rawArgs, "blocked",
                               renderPendingApprovalResult(action));
  }();
  if (!recorded) {
    KLOG("[permission-gate] {}: could not record the held CLI action: {}", session, recorded.error().text());
    return std::string(kCLIApprovalStepNotSaved);
  }
  // Set only once the step is stored: after a failed recording nothing is held and the run is not
  // cancelled.
  action_ = action;
  lk.unlock();
  KLOG("[permission-gate] held CLI action {} tool={}", action.verb, action.tool);
  cancel_.cancel(std::nullopt);
  return renderPendingApprovalResult(action);
}

bool CLIApprovalTurn::sendQuestion(SSEEvent ev) {
  std::optional<OutOfBoxAction> action;
  {
    std::lock_guard lk(mu_);
    if (!action_ || sent_) return false;
    // Claimed under the lock, so the engine's "done" and the scope's finish cannot both send the
    // question.
    sent_ = true;
    action = action_;
  }
  ev.type = "done";
  ev.status = "needs_input";
  ev.content = renderPermissionQuestion(*action);
  // The hold has already cancelled the run's context, so the save uses the detached one.
  if (Status st = saveQuestion(saveCtx_, session_, ""); !st) {
    KLOG("[permission-gate] {}: could not save the approval card: {}", session_, st.error().text());
    ev.status = "interrupted";
    ev.content = std::string(kCLIApprovalCardNotSaved);
    // Goes straight to the turn's sink, because the filter would drop an "error" while an action
    // is held.
    if (emit_) emit_({.type = "error", .content = ev.content});
  }
  if (emit_) emit_(std::move(ev));
  return true;
}

void CLIApprovalTurn::filter(SSEEvent ev) {
  if (pending()) {
    if (ev.type == "done") {
      (void)sendQuestion(std::move(ev));  // a second "done" after the question is dropped
      return;
    }
    if (ev.type == "error" || ev.type == "chunk" || ev.type == "thinking") return;
  }
  if (emit_) emit_(std::move(ev));
}

CLIApprovalScope withCLIApprovalTurn(const Context& parent, const std::string& session, TurnEventSink emit) {
  CancelableContext run = withCancel(parent);
  auto turn = std::make_shared<CLIApprovalTurn>(withoutCancel(parent), run.cancel, session, std::move(emit));
  CLIApprovalScope scope;
  scope.ctx = withValue(run.ctx, kApprovalKey, turn);
  scope.emit = [turn](SSEEvent ev) { turn->filter(std::move(ev)); };
  // With nothing held the send does nothing, and only the cancel takes effect.
  scope.finish = [turn, cancel = run.cancel] {
    (void)turn->sendQuestion({});
    cancel.cancel(std::nullopt);
  };
  return scope;
}

CLIApprovalTurn* cliApprovalTurnFromContext(const Context& ctx) {
  const auto* p = ctx.value(kApprovalKey);
  // The pointer is borrowed from the context and must not be kept beyond it.
  return p != nullptr ? p->get() : nullptr;
}

std::string holdCLIAction(const Context& ctx, const OutOfBoxAction& action) {
  CLIApprovalTurn* turn = cliApprovalTurnFromContext(ctx);
  if (turn == nullptr) return std::string(kCLIApprovalUnavailable);
  return turn->hold(ctx, action);
}

}  // namespace kelto
