// Supervision of mutating actions in Telegram chats: a chat in mode "disabled" refuses them, one
// in "out_of_band" holds each until a Telegram administrator approves it through the manager.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "turns/permission_gate.hpp"

namespace kelto {

// How long an administrator has to answer, also sent to the manager as the approval's time-out.
inline constexpr int kSupervisedApprovalSeconds = 300;

// The chat id of a "telegram:<id>" key, read as a formatted scan reads one integer (what follows
// it is ignored); 0 for any other key.
[[nodiscard]] std::int64_t chatIDFromSessionKey(std::string_view key);

struct SupervisionVerdict {
  std::string text{};  // the BLOCKED text the model gets instead of the tool's result
  bool blocked = false;
};

inline constexpr std::string_view kParlowickKeyPrefix = "parlowick:";
inline constexpr std::string_view kParlowickSecureBlocked =
    "BLOCKED: this channel is in SECURE mode and team-chat approvals are not available; mutating actions are "
    "not "
    "allowed. Tell the user the action is blocked and stop.";

// Decides a call the permission gate classified (action) for the conversation; never blocks a
// call without an action or outside a chat. A Telegram chat in mode "out_of_band" waits up to
// kSupervisedApprovalSeconds for an administrator; a team-chat channel in that mode refuses.
[[nodiscard]] SupervisionVerdict maybeSuperviseAction(const std::string& key,
                                                      const std::optional<OutOfBoxAction>& action,
                                                      std::string_view tool);

// The approvals at the manager and the administrators' cards, which the chat channels own; app
// installs them. Unset: approvals cannot be registered, so "out_of_band" refuses every action.
struct SupervisionHooks {
  std::function<Result<std::string>(std::int64_t chatID, std::int64_t userID, const std::string& userName,
                                    const std::string& tool, const std::string& input,
                                    const std::string& description, int timeoutSeconds)>
      createApproval;
  std::function<void(const std::string& approvalID, const std::string& requester, const std::string& tool,
                     const std::string& action)>
      notifyAdmins;
  std::function<std::string(const std::string& approvalID, int timeoutSeconds)> awaitApproval;
};
void setSupervisionHooks(SupervisionHooks hooks);

}  // namespace kelto
