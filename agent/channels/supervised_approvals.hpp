// Approvals of supervised actions: registered at the manager, offered to every Telegram
// administrator as a card with two buttons, polled until resolved, and resolved by a press.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace kelto {

// The id of the new approval.
[[nodiscard]] Result<std::string> callCorvCreateApproval(std::int64_t chatID, std::int64_t requestingUserID,
                                                         const std::string& requestingUserName,
                                                         const std::string& toolName, const std::string& toolInput,
                                                         const std::string& description, int timeoutSeconds);
// The approval's status at the manager ("approved", "denied", "timeout", or still open).
[[nodiscard]] Result<std::string> callCorvGetApproval(std::string_view approvalID);
[[nodiscard]] Status callCorvResolveApproval(std::string_view approvalID, std::string_view decision,
                                             std::int64_t userID, std::string_view userName);

// The card with Approve and Deny to every administrator's private chat; a refused send is logged.
void dmAdminApprovalRequest(const std::string& approvalID, const std::string& requester,
                            const std::string& toolName, std::string_view actionText);

// "approved", "denied" or "timeout": the manager's final status, polled every 2 s, else "timeout"
// once the time is up.
[[nodiscard]] std::string awaitSupervisedApproval(const std::string& approvalID, int timeoutSeconds,
                                                  const Clock& clock = realClock());

// handleApprovalCallback (channels/telegram_commands), the last link of the callback chain, is
// defined with these: "ap:y:<id>" and "ap:n:<id>" pressed by an administrator.

}  // namespace kelto
