// Subagent services (filled in with subagents and session templates).
#include "subagents/subagent_services.hpp"

#include <algorithm>
#include <array>

#include "core/config.hpp"
#include "core/store.hpp"
#include "projects/project_store.hpp"

namespace kelto {

namespace {

constexpr std::array<std::string_view, 13> kRefusedForChild = {
    "spawn_subagent",       "spawn_subagent_template", "subagent_templates",    "list_subagents",
    "check_subagent",       "wait_subagents",          "send_subagent_message", "stop_subagent",
    "close_subagent",       "present_subagent",        "read_subagent_result",  "project_sessions",
    "send_session_message",
};

bool isTemplateTool(std::string_view tool) {
  return tool == "subagent_templates" || tool == "spawn_subagent_template";
}

}  // namespace

int subagentParallelLimit() { return subagentParallelLimit(*config()); }

int subagentParallelLimit(const Config& cfg) {
  if (cfg.maxConcurrentSubagents <= 0) return kDefaultMaxConcurrentSubagents;
  return std::min(cfg.maxConcurrentSubagents, kMaxConcurrentSubagentsLimit);
}

bool setSubagentParallelLimit(Config& cfg, int limit) {
  if (cfg.maxConcurrentSubagents == limit) return false;
  cfg.maxConcurrentSubagents = limit;
  return true;
}

bool subagentTimeLimitsEnabled() { return config()->subagentTimeLimitsEnabled; }

bool setSubagentTimeLimitsEnabled(Config& cfg, bool on) {
  if (cfg.subagentTimeLimitsEnabled == on) return false;
  cfg.subagentTimeLimitsEnabled = on;
  return true;
}

bool subagentToolAllowed(const Context& ctx, std::string_view sessionKey, std::string_view tool) {
  if (isTemplateTool(tool)) {
    if (!config()->standalone || sessionKey.empty() || !isToolAllowed(ctx, "spawn_subagent") ||
        !sessionToolPolicy(sessionKey).allows("spawn_subagent")) {
      return false;
    }
  }
  if (!sessionKey.starts_with(kSubagentKeyPrefix)) return true;
  for (std::string_view refused : kRefusedForChild) {
    if (tool == refused) return false;
  }
  return true;
}

// No delegation context is stored yet, so nothing narrows a child's Vault.
Status checkSubagentVaultAccess(std::string_view, std::string_view, std::string_view) { return {}; }

void registerSubagentWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap) {
  registerNotAvailable(mux, wrap, "subagents", {"/ui/api/subagents"});
}

std::vector<ToolDefinition> localSubagentDefinitions(const std::string&) { return {}; }
std::vector<ToolDefinition> sessionMessageToolDefinitions(const std::string&) { return {}; }
std::vector<ToolDefinition> sessionTemplateToolDefinitions(const std::string&) { return {}; }

}  // namespace kelto
