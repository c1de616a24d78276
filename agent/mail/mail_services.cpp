// Mail services (filled in with mail and calendar).
#include "mail/mail_services.hpp"

namespace kelto {

void loadMailboxesJSON() {}

void registerMailWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap) {
  registerNotAvailable(mux, wrap, "mail", {"/ui/api/gmail", "/ui/api/email-accounts"});
}

std::optional<ToolDefinition> projectTasksToolDef() { return std::nullopt; }
std::optional<ToolDefinition> projectReposToolDef() { return std::nullopt; }
bool mailboxesAvailable() { return false; }
void appendMailboxTools(std::vector<ToolDefinition>&) {}
std::vector<ToolDefinition> emailToolDefinitions() { return {}; }
std::vector<ToolDefinition> googleCalendarToolDefinitions() { return {}; }

}  // namespace kelto
