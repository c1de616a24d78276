// Mail services used at start-up.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
