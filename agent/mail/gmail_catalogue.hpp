// The gmail_ tool definitions and which Gmail mailboxes a conversation's project may use.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "mail/google_accounts.hpp"
#include "models/message.hpp"

namespace kelto {

// A Gmail account as a conversation of a project sees it.
struct GmailProjectAccount {
  GoogleProjectAccess google{};
  std::string id{};
  std::string email{};
  std::string mode{};  // "full" or "readonly"
};
[[nodiscard]] nlohmann::json gmailProjectAccountJSON(const GmailProjectAccount& a);

// The account_id property's description, naming the tool that lists the mailboxes.
[[nodiscard]] std::string mailAccountIDDescription(std::string_view listingTool);

// One item of an attachments list: a workspace path and an optional file name, nothing else.
[[nodiscard]] nlohmann::json mailAttachmentItemSchema();

// Appends one definition: adds account_id (except to gmail_accounts), wraps the properties into
// an object schema and appends the common description suffix.
using GmailToolAdder = std::function<void(std::string name, std::string description, nlohmann::json properties,
                                          std::vector<std::string> required)>;
// The label and draft tools, and the filter tools.
void addGmailManagementDefinitions(const GmailToolAdder& add);
void addGmailFilterDefinitions(const GmailToolAdder& add);

// Whether a gmail_ tool changes mail and so needs a mailbox with full access (the filter tools
// follow the filter access instead).
[[nodiscard]] bool gmailChangesMail(std::string_view tool);

// Every gmail_ definition, built afresh.
[[nodiscard]] std::vector<ToolDefinition> gmailToolDefinitions();

// The Gmail accounts granted to the conversation's project, by address; empty unless standalone
// with a database, a key and a project.
[[nodiscard]] Result<std::vector<GmailProjectAccount>> gmailAccountsForSession(std::string_view sessionKey);

// Whether any Gmail account is granted, and whether any with full access; a failing query
// counts as none.
struct GmailToolAccess {
  bool anyGranted = false;
  bool anyFull = false;
};
[[nodiscard]] GmailToolAccess gmailToolAccess(std::string_view sessionKey);

}  // namespace kelto
