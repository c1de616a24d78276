// The cloud link as the configuration holds it: the engine test, the status the settings page
// shows, and leaving the cloud.
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/env.hpp"
#include "manager/manager_services.hpp"
#include "models/provider_identity.hpp"

namespace kelto {
namespace {

std::string cloudBase(const Config& cfg) {
  if (std::string base(trimBaseURL(cfg.cloudURL)); !base.empty()) return base;
  if (cfg.cloudLinked) {
    if (std::string host(trimBaseURL(cfg.managerHost)); !host.empty()) return host;
  }
  return std::string(kMakerAPIBase);
}

// The desktop app sets the parent's pid when it starts the agent.
std::string cloudAppName() { return prefixedEnv("PARENT_PID").empty() ? "kelto-agent" : "kelto-mac"; }

std::string cloudEngineDesc(const Config& cfg) {
  std::string out;
  if (cfg.agentType == "claude-code") {
    out = "Claude Code CLI";
  } else if (cfg.agentType == "gemini-cli") {
    out = "Gemini CLI";
  } else if (cfg.provider == "openai_compat" && isPlimboURL(cfg.openaiCompatURL)) {
    out = "Plimbo · " + cfg.anthropicModel;
  } else if (cfg.provider == "openai_compat") {
    out = "OpenAI-compatible " + cfg.openaiCompatURL + " · " + cfg.anthropicModel;
  } else if (!cfg.provider.empty()) {
    out = cfg.provider + " · " + cfg.anthropicModel;
  } else {
    out = "none";
  }
  return std::string(trimSpace(out));
}

}  // namespace

bool cloudEngineActive() { return cloudEngineActive(*config()); }

bool cloudEngineActive(const Config& cfg) {
  if (!cfg.cloudLinked || cfg.provider != "openai_compat" || cfg.agentType != "standard") return false;
  std::string_view host = trimBaseURL(cfg.managerHost);
  if (host.empty()) return false;
  if (trimBaseURL(cfg.openaiCompatURL) != std::string(host) + "/v1") return false;
  return !cfg.openaiCompatKey.empty() && cfg.openaiCompatKey == cfg.gatewayToken;
}

nlohmann::json cloudStatus() {
  auto cfg = config();
  nlohmann::json out = {
      {"linked", cfg->cloudLinked}, {"default_cloud", cloudBase(*cfg)}, {"app", cloudAppName()}};
  if (cfg->remoteAccess) {
    out["remote_access"] = true;
    if (!cfg->cloudLinked) {
      out["engine_cloud"] = false;
      out["engine_desc"] = cloudEngineDesc(*cfg);
    }
  }
  if (!cfg->cloudLinked) return out;
  const bool engineCloud = cloudEngineActive(*cfg);
  out["host"] = cfg->managerHost;
  out["agent_id"] = cfg->agentID;
  // The heartbeat fills these in; before its first success the balance counts as good.
  out["agent_name"] = "";
  out["balance_usd"] = 0;
  out["balance_ok"] = true;
  out["last_heartbeat"] = "0001-01-01T00:00:00Z";
  out["heartbeat_error"] = "";
  out["model"] = cfg->anthropicModel;
  out["engine_cloud"] = engineCloud;
  if (!engineCloud) out["engine_desc"] = cloudEngineDesc(*cfg);
  return out;
}

void unlinkCloudIn(Config& cfg) {
  const std::string oldToken = cfg.gatewayToken;
  cfg.cloudLinked = false;
  if (!cfg.remoteAccess) {
    cfg.gatewayToken.clear();
    cfg.managerHost.clear();
    cfg.agentID = 0;
  }
  if (!oldToken.empty() && cfg.openaiCompatKey == oldToken) {
    cfg.openaiCompatKey.clear();
    cfg.openaiCompatURL.clear();
    cfg.openaiCompatClaudeCache = false;
  }
  if (cfg.cloudPrevEngine) {
    const CloudEngineConfig& prev = *cfg.cloudPrevEngine;
    cfg.provider = prev.provider;
    cfg.agentType = prev.agentType.empty() ? "standard" : prev.agentType;
    cfg.anthropicModel = prev.model;
    cfg.openaiCompatURL = prev.compatURL;
    cfg.openaiCompatKey = prev.compatKey;
    cfg.openaiCompatInsecureTLS = prev.insecure;
    cfg.openaiCompatNoTools = prev.noTools;
    cfg.openaiCompatClaudeCache = prev.claudeCache;
    cfg.cloudPrevEngine.reset();
  }
}

// No heartbeat state exists yet to clear.
void cloudUnlinked() { KLOG("[cloud] unlinked"); }

Status cloudUnlink() {
  Status saved = updateConfig(unlinkCloudIn);
  cloudUnlinked();
  return saved;
}

}  // namespace kelto
