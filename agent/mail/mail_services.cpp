// Mail services: start-up, the mail tool families and their policy.
#include "mail/mail_services.hpp"

#include <algorithm>
#include <string>

#include "core/same_origin.hpp"
#include "core/store.hpp"
#include "mail/mail_accounts_api.hpp"

namespace kelto {

bool emailPolicyAllows(const ToolPolicy& policy, std::string_view tool) {
  if (!policy.allows(tool) || !policy.allows(gmailAlias(tool))) return false;
  return !tool.starts_with("gmail_") || policy.allows(mailAlias(tool));
}

bool gmailDraftSendAllowed(const Context& ctx, std::string_view tool, const ToolPolicy& policy) {
  return isToolAllowed(ctx, tool) && emailPolicyAllows(policy, tool);
}

bool emailWriteTool(std::string_view tool) {
  static constexpr std::string_view kWrites[] = {
      "gmail_send",          "gmail_reply",         "gmail_trash",        "gmail_modify",
      "gmail_untrash",       "gmail_draft_send",    "gmail_draft_create", "gmail_draft_update",
      "gmail_draft_delete",  "gmail_label_create",  "gmail_label_update", "gmail_label_delete",
      "gmail_filter_create", "gmail_filter_update", "gmail_filter_delete"};
  return std::ranges::find(kWrites, gmailAlias(tool)) != std::end(kWrites);
}

void registerMailWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap) {
  for (const char* path : {"/ui/api/gmail", "/ui/api/email-accounts"}) {
    mux.handle(path, wrap(withSameOriginRefusal(kSameOriginJSONRequired, uiHandleGmail)));
  }
}

}  // namespace kelto
