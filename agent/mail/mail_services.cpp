// Mail services (filled in with mail and calendar).
#include "mail/mail_services.hpp"

#include <algorithm>
#include <string>

#include "core/store.hpp"
#include "mail/mail_accounts_api.hpp"

namespace kelto {

void loadMailboxesJSON() {}

bool emailPolicyAllows(const ToolPolicy& policy, std::string_view tool) {
  if (!policy.allows(tool)) return false;
  constexpr std::string_view kEmail = "email_";
  constexpr std::string_view kGmail = "gmail_";
  std::string alias;
  if (tool == "email_delete") {
    alias = "gmail_trash";
  } else if (tool == "email_mark_read") {
    alias = "gmail_modify";
  } else if (tool == "gmail_trash") {
    alias = "email_delete";
  } else if (tool.starts_with(kEmail)) {
    alias = std::string(kGmail) + std::string(tool.substr(kEmail.size()));
  } else if (tool.starts_with(kGmail)) {
    alias = std::string(kEmail) + std::string(tool.substr(kGmail.size()));
  } else {
    return true;
  }
  return policy.allows(alias);
}

Result<GmailToolAccess> gmailToolAccess(std::string_view) { return GmailToolAccess{}; }
Result<std::vector<ProjectMailbox>> emailAccountsForSession(std::string_view) {
  return std::vector<ProjectMailbox>{};
}
Result<std::vector<ProjectGoogleAccount>> gmailAccountsForSession(std::string_view) {
  return std::vector<ProjectGoogleAccount>{};
}
bool gmailDraftSendAllowed(const Context& ctx, std::string_view tool, const ToolPolicy& policy) {
  return isToolAllowed(ctx, tool) && emailPolicyAllows(policy, tool);
}
ToolDefinition emailAccountToolDefinition(ToolDefinition def, const std::vector<ProjectMailbox>&) { return def; }

bool emailWriteTool(std::string_view tool) {
  static constexpr std::string_view kWrites[] = {
      "gmail_send",          "gmail_reply",         "gmail_trash",        "gmail_modify",
      "gmail_untrash",       "gmail_draft_send",    "gmail_draft_create", "gmail_draft_update",
      "gmail_draft_delete",  "gmail_label_create",  "gmail_label_update", "gmail_label_delete",
      "gmail_filter_create", "gmail_filter_update", "gmail_filter_delete"};
  constexpr std::string_view kEmail = "email_";
  std::string name(tool);
  if (tool == "email_delete") {
    name = "gmail_trash";
  } else if (tool == "email_mark_read") {
    name = "gmail_modify";
  } else if (tool.starts_with(kEmail)) {
    name = "gmail_" + std::string(tool.substr(kEmail.size()));
  }
  return std::ranges::find(kWrites, name) != std::end(kWrites);
}

void registerMailWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap) {
  for (const char* path : {"/ui/api/gmail", "/ui/api/email-accounts"}) mux.handle(path, wrap(uiHandleGmail));
}

std::optional<ToolDefinition> projectTasksToolDef() { return std::nullopt; }
std::optional<ToolDefinition> projectReposToolDef() { return std::nullopt; }
bool mailboxesAvailable() { return false; }
void appendMailboxTools(std::vector<ToolDefinition>&) {}
std::vector<ToolDefinition> emailToolDefinitions() { return {}; }
std::vector<ToolDefinition> googleCalendarToolDefinitions() { return {}; }

}  // namespace kelto
