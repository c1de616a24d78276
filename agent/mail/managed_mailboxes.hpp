// The mailboxes the manager hands a managed agent in mailboxes.json, and the mail_ and calendar_
// tools carried out by the manager on them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "manager/manager_client.hpp"
#include "models/message.hpp"

namespace kelto {

// One mailbox as delivered; the agent reads only its address and mode and keeps the rest as read.
struct MailboxEntry {
  std::string email{};
  std::string mode{};  // "full_access" allows sending and calendar changes
  nlohmann::json raw = nlohmann::json::object();
};
struct MailboxesFile {
  std::int64_t version = 0;
  std::int64_t defaultMailboxID = 0;
  std::map<std::string, MailboxEntry> mailboxes{};  // by the id in decimal
};
// Types are checked for what the agent reads; unknown keys are ignored.
[[nodiscard]] Result<MailboxesFile> parseMailboxesFile(std::string_view text);

// Reloads the registry from <workspace_dir>/mailboxes.json: a missing or broken file empties it,
// an unset workspace_dir leaves it as it is.
void loadMailboxesJSON();

// Mailboxes are registered and the manager is configured.
[[nodiscard]] bool mailboxesAvailable();
struct DefaultMailbox {
  MailboxEntry entry{};
  std::int64_t id = 0;
};
// The one default_mailbox_id names, else the one with the lowest id.
[[nodiscard]] std::optional<DefaultMailbox> pickDefaultMailbox();
[[nodiscard]] bool hasFullAccess();
// The read tools, and the sending and calendar-changing ones when some mailbox has full access.
void appendMailboxTools(std::vector<ToolDefinition>& list);

// The executors: each sends one manager request built from the raw arguments.
[[nodiscard]] Result<std::string> executeMailList(const Context& ctx, std::string_view raw,
                                                  const ManagerCallOptions& options = {});
[[nodiscard]] Result<std::string> executeMailRead(const Context& ctx, std::string_view raw,
                                                  const ManagerCallOptions& options = {});
[[nodiscard]] Result<std::string> executeMailLabels(const Context& ctx, std::string_view raw,
                                                    const ManagerCallOptions& options = {});
[[nodiscard]] Result<std::string> executeMailSend(const Context& ctx, std::string_view raw,
                                                  const ManagerCallOptions& options = {});
[[nodiscard]] Result<std::string> executeCalendarListEvents(const Context& ctx, std::string_view raw,
                                                            const ManagerCallOptions& options = {});
[[nodiscard]] Result<std::string> executeCalendarCreateEvent(const Context& ctx, std::string_view raw,
                                                             const ManagerCallOptions& options = {});
[[nodiscard]] Result<std::string> executeCalendarUpdateEvent(const Context& ctx, std::string_view raw,
                                                             const ManagerCallOptions& options = {});
[[nodiscard]] Result<std::string> executeCalendarDeleteEvent(const Context& ctx, std::string_view raw,
                                                             const ManagerCallOptions& options = {});

// One manager reply as the tool result: a degraded manager as the advice to retry later, a
// status below 400 as the body, others as errors naming the tool.
[[nodiscard]] Result<std::string> mailJSONResult(const Result<ManagerAnswer>& answer, std::string_view tool);

}  // namespace kelto
