#include "tools/session_tool_filter.hpp"

#include <algorithm>
#include <string>

#include "cli_engines/engine_choice.hpp"
#include "core/config.hpp"
#include "core/store.hpp"
#include "mail/mail_services.hpp"
#include "mcp/mcp_services.hpp"
#include "projects/project_store.hpp"
#include "session/session_prefs.hpp"
#include "subagents/subagent_services.hpp"

namespace kelto {
namespace {

bool gmailFilterTool(std::string_view name) { return name == "gmail_filters" || name.starts_with("gmail_filter_"); }

// What one call reads once for every tool it tests.
struct SessionGrants {
  std::string engine;
  ToolPolicy policy;
  bool modelSwitch = false;
  GmailToolAccess gmail;
  std::vector<EmailProjectAccount> mailboxes;
  std::vector<GmailProjectAccount> google;
};

SessionGrants readGrants(std::string_view key) {
  SessionGrants g;
  g.engine = sessionCLIEngine(key);
  if (!key.empty()) {
    if (auto project = getProject(getSessionPrefs(key).project)) {
      if (project->toolPolicy) g.policy = *project->toolPolicy;
      g.modelSwitch = project->allowModelSwitch;
    }
  }
  g.gmail = gmailToolAccess(key);
  if (auto r = emailAccountsForSession(key)) g.mailboxes = std::move(*r);
  if (auto r = gmailAccountsForSession(key)) g.google = std::move(*r);
  return g;
}

bool calendarAllowed(const SessionGrants& g, std::string_view name) {
  const bool write = name == "google_calendar_event_create" || name == "google_calendar_event_update" ||
                     name == "google_calendar_event_delete";
  return std::ranges::any_of(g.google, [&](const GmailProjectAccount& a) {
    return std::ranges::any_of(a.google.calendars,
                               [&](const GoogleCalendarGrant& c) { return !write || c.mode == "full"; });
  });
}

bool mailboxOffers(const SessionGrants& g, std::string_view name) {
  if (name == "email_accounts") return !g.mailboxes.empty();
  std::string op(name);
  if (op.starts_with("gmail_")) op = "email_" + op.substr(6);
  return std::ranges::any_of(g.mailboxes, [&](const EmailProjectAccount& m) {
    return std::ranges::any_of(m.capabilities, [&](const std::string& c) { return op == "email_" + c; });
  });
}

bool passes(const Context& ctx, std::string_view key, const SessionGrants& g, std::string_view name) {
  if (name == "compact_context" && g.engine == "claude-code") return false;
  if (name.starts_with("google_calendar_") && !calendarAllowed(g, name)) return false;
  if (name == "switch_model") {
    const bool engineDrives = g.engine == "gemini-cli" || (g.engine.empty() && config()->agentType != "hermes");
    if (!engineDrives || !g.modelSwitch) return false;
  }
  if (!subagentToolAllowed(ctx, key, name)) return false;
  if (!mcpToolAvailableForSession(key, name)) return false;
  if ((name == "email_download_attachment" || name == "gmail_download_attachment") &&
      !(isToolAllowed(ctx, "file_write") && g.policy.allows("file_write")))
    return false;
  if ((name == "email_draft_send" || name == "gmail_draft_send") && !gmailDraftSendAllowed(ctx, name, g.policy))
    return false;
  if (name.starts_with("gmail_") && !gmailFilterTool(name)) {
    if (!g.gmail.anyGranted) return false;
    if (gmailChangesMail(name) && !g.gmail.anyFull) return false;
  }
  if ((name.starts_with("email_") || gmailFilterTool(name)) && !mailboxOffers(g, name)) return false;
  return emailPolicyAllows(g.policy, name);
}

}  // namespace

std::vector<ToolDefinition> filterToolsForSession(std::string_view sessionKey,
                                                  std::span<const ToolDefinition> tools) {
  return filterToolsForSession(sessionKey, std::vector<ToolDefinition>(tools.begin(), tools.end()));
}

std::vector<ToolDefinition> filterToolsForSession(std::string_view sessionKey,
                                                  std::vector<ToolDefinition>&& tools) {
  const SessionGrants grants = readGrants(sessionKey);
  const Context ctx = Context::background();
  std::vector<ToolDefinition> out;
  out.reserve(tools.size());
  for (ToolDefinition& def : tools) {
    if (passes(ctx, sessionKey, grants, def.name))
      out.push_back(emailAccountToolDefinition(std::move(def), grants.mailboxes));
  }
  return out;
}

}  // namespace kelto
