// Mail services used at start-up.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "core/base_routes.hpp"
#include "models/message.hpp"
#include "projects/project_store.hpp"

namespace kelto {

// Reads mailboxes.json from the workspace into the mailbox registry; never fails.
void loadMailboxesJSON();

// The policy's answer for the tool and for its alias in the other mail family, so that a project
// that disables one form cannot be bypassed through the other.
[[nodiscard]] bool emailPolicyAllows(const ToolPolicy& policy, std::string_view tool);

// The Gmail accounts granted to the conversation's project: whether any is, and whether any of
// them with full access. None until mail exists.
struct GmailToolAccess {
  bool anyGranted = false;
  bool anyFull = false;
};
[[nodiscard]] Result<GmailToolAccess> gmailToolAccess(std::string_view sessionKey);
// A mailbox of the conversation's project and the operations it offers ("search", "send", ...).
struct ProjectMailbox {
  std::string name{};
  std::vector<std::string> capabilities{};
};
[[nodiscard]] Result<std::vector<ProjectMailbox>> emailAccountsForSession(std::string_view sessionKey);
// A Google account of the conversation's project with its calendar grants ("read" or "full").
struct ProjectGoogleAccount {
  std::string email{};
  std::vector<std::string> calendarModes{};
};
[[nodiscard]] Result<std::vector<ProjectGoogleAccount>> gmailAccountsForSession(std::string_view sessionKey);
// Whether a draft may be sent: the permission table and the project's policy allow the tool.
[[nodiscard]] bool gmailDraftSendAllowed(const Context& ctx, std::string_view tool, const ToolPolicy& policy);
// A mail tool adapted to the project's mailboxes; other tools, and every tool until mail
// exists, pass unchanged.
[[nodiscard]] ToolDefinition emailAccountToolDefinition(ToolDefinition def,
                                                        const std::vector<ProjectMailbox>& mailboxes);

// Whether a mail tool changes mail or mail settings, under its e-mail or its Gmail name.
[[nodiscard]] bool emailWriteTool(std::string_view tool);

// The web UI routes of mail accounts, each wrapped by `wrap` (the web UI sign-in wrapper).
void registerMailWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap);

// The project, mailbox, e-mail and calendar tools; none until mail exists.
std::optional<ToolDefinition> projectTasksToolDef();
std::optional<ToolDefinition> projectReposToolDef();
bool mailboxesAvailable();
void appendMailboxTools(std::vector<ToolDefinition>& list);
std::vector<ToolDefinition> emailToolDefinitions();
std::vector<ToolDefinition> googleCalendarToolDefinitions();

}  // namespace kelto
