// Knowledge services (the knowledge base and the semantic index are filled in with them).
#include "knowledge/knowledge_services.hpp"

#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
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

std::string effectiveEmbedModel(const Config& cfg) {
  if (cfg.postgresContextMemory) return "voyage-context-4";
  std::string_view model = trimSpace(cfg.embedModel);
  return std::string(model.empty() ? kDefaultEmbedModel : model);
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
Error kbProjectDeleteError(Error err) { return err; }

}  // namespace kelto
