// Mail services used at start-up.
#pragma once
#include "models/message.hpp"
#include <vector>
#include <string>
#include <optional>
#include "base/http_server.hpp"
#include "core/base_routes.hpp"

namespace kelto {

// Reads mailboxes.json from the workspace into the mailbox registry; never fails.
void loadMailboxesJSON();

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
