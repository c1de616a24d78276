// Mail services: start-up, the mail tool families and their policy.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "core/base_routes.hpp"
#include "mail/email_tools.hpp"
#include "mail/gmail_catalogue.hpp"
#include "mail/gmail_executor.hpp"
#include "mail/google_calendar.hpp"
#include "mail/managed_mailboxes.hpp"
#include "mail/project_tools.hpp"
#include "models/message.hpp"
#include "projects/project_store.hpp"

namespace kelto {

// The policy's answer for the tool and for its alias in the other mail family, so that a project
// that disables one form cannot be bypassed through the other.
[[nodiscard]] bool emailPolicyAllows(const ToolPolicy& policy, std::string_view tool);

// Whether a draft may be sent: the permission table and the project's policy allow the tool.
[[nodiscard]] bool gmailDraftSendAllowed(const Context& ctx, std::string_view tool, const ToolPolicy& policy);
// Whether a mail tool changes mail or mail settings, under its e-mail or its Gmail name.
[[nodiscard]] bool emailWriteTool(std::string_view tool);

// The web UI routes of mail accounts, each wrapped by `wrap` (the web UI sign-in wrapper).
void registerMailWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap);

}  // namespace kelto
