// Knowledge services (the knowledge base and the semantic index are filled in with them).
#include "knowledge/knowledge_services.hpp"

#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/env.hpp"
#include "models/provider_identity.hpp"

namespace kelto {

void kbIndexerLoop(const Context&) {}

bool semanticEnabled() { return semanticEnabled(*config()); }

bool semanticEnabled(const Config& cfg) {
  if (!cfg.standalone) return false;
  if (cfg.postgresContextMemory) {
    if (trimSpace(cfg.openaiCompatKey).empty()) return false;
    const std::string provider = uiProvider(cfg);
    const bool plimbo = provider == "plimbo" || ((provider == "claude-cli" || provider == "gemini-cli") &&
                                                 isPlimboURL(cfg.openaiCompatURL));
    if (!plimbo || !databaseOpen()) return false;
    auto db = agentDB();
    return db && db->isPostgres();
  }
  return cfg.semanticMemory && !trimSpace(cfg.voyageKey).empty();
}

void semanticIndexerLoop(const Context&) {}
void startSemanticIndexer() {}

std::string normalizeEmbedURL(std::string_view address) {
  std::string out(address);
  while (out.ends_with('/')) out.pop_back();
  if (!out.ends_with("/embeddings")) out += "/embeddings";
  return out;
}

std::string embedURL() {
  auto cfg = config();
  if (cfg->postgresContextMemory) return plimboContextEmbedURL();
  if (std::string_view set = trimSpace(cfg->embedURL); !set.empty()) return normalizeEmbedURL(set);
  if (std::string_view env = trimSpace(prefixedEnv("EMBED_URL")); !env.empty()) return std::string(env);
  return std::string(kVoyageDefaultEmbedURL);
}

std::string effectiveEmbedModel(const Config& cfg) {
  if (cfg.postgresContextMemory) return "voyage-context-4";
  std::string_view model = trimSpace(cfg.embedModel);
  return std::string(model.empty() ? kDefaultEmbedModel : model);
}

nlohmann::json semanticStatus() {
  auto cfg = config();
  nlohmann::json out = {{"enabled", semanticEnabled()},
                        {"model", effectiveEmbedModel(*cfg)},
                        {"indexed", 0},
                        {"pending", 0},
                        {"last_error", "semantic memory is not available in this build yet"},
                        {"contextual", {{"selected", cfg->postgresContextMemory}}}};
  if (!cfg->standalone) {
    out["note"] = "managed by the manager";
  } else if (!cfg->postgresContextMemory) {
    out["store_bytes"] = 0;
  }
  return out;
}

void registerKBMCP(http::ServeMux& mux, const RouteGuard& wrap) {
  registerNotAvailable(mux, wrap, "knowledge MCP", {"/ui/api/knowledge/mcp", "/ui/api/knowledge/mcp-view"});
  registerNotAvailable(mux, [](http::Handler h) { return h; }, "knowledge MCP",
                       {"/mcp/kb", "/mcp/kb/upload", "/mcp/kb/files"});
}

void registerKnowledgeWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap) {
  registerNotAvailable(
      mux, wrap, "knowledge base",
      {"/ui/api/knowledge", "/ui/api/knowledge/upload", "/ui/api/knowledge/file", "/ui/api/knowledge/view"});
}

std::vector<ToolDefinition> memoryToolDefinitions() { return {}; }
std::vector<ToolDefinition> kbToolDefinitions(const std::string&) { return {}; }

}  // namespace kelto
