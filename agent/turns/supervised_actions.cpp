// Supervised actions of Telegram chats.
#include "turns/supervised_actions.hpp"

#include <memory>
#include <mutex>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "turns/execution_history.hpp"

namespace kelto {
namespace {

// What an approval carries off the agent: masked, and no longer than the manager and a card need.
constexpr std::size_t kApprovalTextLimit = 4000;

// Decides whether a classified tool call from a chat may run. The conversation key picks the
// team-chat or the Telegram route, the published configuration gives the chat's mode, and an
// "out_of_band" Telegram call passes through the create, notify and await hooks in that order. An
// empty verdict lets the call go. The hooks sit in one slot as a shared pointer to a constant set:
// the mutex covers only copying or replacing that pointer, so a long wait for an administrator
// holds no lock and keeps its set alive if another is installed.
struct SupervisedActionsHookSlot {
  std::mutex mu;
  std::shared_ptr<const SupervisionHooks> hooks = std::make_shared<const SupervisionHooks>();
};
SupervisedActionsHookSlot& supervisedActionsHookSlot() {
  // Allocated once and never deleted, so a thread still supervising a call while the process exits
  // does not find the mutex destroyed.
  static SupervisedActionsHookSlot* slot = new SupervisedActionsHookSlot();
  return *slot;
}
std::shared_ptr<const SupervisionHooks> supervisionHooks() {
  auto& slot = supervisedActionsHookSlot();
  std::lock_guard lk(slot.mu);
  return slot.hooks;
}

// Redaction runs before the cut; the other way round, a secret split at the limit could leave a
// piece the redaction no longer recognises.
std::string maskedForApproval(std::string_view text) {
  return boundExecutionText(redactExecutionText(text), kApprovalTextLimit);
}

SupervisionVerdict block(std::string text) { return {std::move(text), true}; }

}  // namespace

void setSupervisionHooks(SupervisionHooks hooks) {
  auto& slot = supervisedActionsHookSlot();
  std::lock_guard lk(slot.mu);
  slot.hooks = std::make_shared<const SupervisionHooks>(std::move(hooks));
}

std::int64_t chatIDFromSessionKey(std::string_view key) {
  constexpr std::string_view kPrefix = "telegram:";
  if (key.size() < 9 || !key.starts_with(kPrefix)) return 0;
  return leadingInt(key.substr(kPrefix.size())).value_or(0);
}

SupervisionVerdict maybeSuperviseAction(const std::string& key, const std::optional<OutOfBoxAction>& action,
                                        std::string_view tool) {
  if (action && key.starts_with(kParlowickKeyPrefix)) {
    // A coding-CLI thread key carries ":<root>" after the channel.
    std::string_view channel = std::string_view(key).substr(kParlowickKeyPrefix.size());
    // Without a second colon find gives npos and substr keeps the whole text: "parlowick:C1:99"
    // and "parlowick:C1" both give "C1".
    channel = channel.substr(0, channel.find(':'));
    const auto cfg = config();
    const auto mode = cfg->parlowickChatModes.find(std::string(channel));
    if (channel.empty() || mode == cfg->parlowickChatModes.end() || mode->second != "out_of_band") return {};
    // The team chat has no approval path, so supervision can only refuse.
    KLOG("[supervised] parlowick channel={} mode=out_of_band tool={} — refusing", channel, tool);
    return block(std::string(kParlowickSecureBlocked));
  }
  const std::int64_t chat = chatIDFromSessionKey(key);
  // Compared with 0 and not with "<= 0", because Telegram group ids are negative.
  if (!action || chat == 0) return {};
  // The published configuration is an immutable snapshot: a push or the bot's mode command
  // replaces it whole, so this read never sees the map half changed.
  const auto cfg = config();
  const auto mode = cfg->telegramChatModes.find(std::to_string(chat));
  if (mode == cfg->telegramChatModes.end()) return {};

  if (mode->second == "disabled") {
    KLOG("[supervised] chat={} mode=disabled tool={} — refusing", chat, tool);
    return block(
        "BLOCKED: this chat is in DISABLED mode; mutating actions are not allowed. Tell the user the action is "
        "blocked and stop.");
  }
  if (mode->second != "out_of_band") return {};

  // This one copy serves the whole exchange, so the approval is created, announced and awaited by
  // the same set of hooks.
  const auto hooks = supervisionHooks();
  const std::string toolName(tool);
  const std::string input = maskedForApproval(action->rawArgs);
  const std::string target = maskedForApproval(action->target);
  // A missing hook is turned into a failed Result, so it takes the same refusal path below as an
  // error from the manager.
  Result<std::string> created = hooks->createApproval
                                    ? hooks->createApproval(chat, 0, "agent", toolName, input, target,
                                                            kSupervisedApprovalSeconds)
                                    : Result<std::string>(fail("approvals are not available in this build"));
  if (!created) {
    KLOG("[supervised] create approval failed: {}", created.error().text());
    return block("BLOCKED: could not register approval (" + created.error().text() + ")");
  }
  KLOG("[supervised] chat={} approval={} tool={} — DMing admins", chat, *created, tool);
  // The card needs the approval's id, so it follows registration. Without this hook only the card
  // is skipped; the approval is still awaited.
  if (hooks->notifyAdmins) hooks->notifyAdmins(*created, "agent", toolName, target);
  const std::string outcome =
      hooks->awaitApproval ? hooks->awaitApproval(*created, kSupervisedApprovalSeconds) : std::string("timeout");
  KLOG("[supervised] approval={} resolved={}", *created, outcome);
  // The only outcome that lets the call run; text that matches none of the three known outcomes
  // ends in the last return and blocks.
  if (outcome == "approved") return {};
  if (outcome == "denied") {
    return block("BLOCKED: an admin denied this action. Tell the user the action was denied and stop.");
  }
  if (outcome == "timeout") {
    return block(
        "BLOCKED: approval timed out (no admin response within 5 minutes). Ask the user to retry and stop.");
  }
  return block("BLOCKED: unknown approval state.");
}

}  // namespace kelto
