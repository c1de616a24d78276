// Knowledge services (filled in with the knowledge base and memory).
#include "knowledge/knowledge_services.hpp"

namespace kelto {

void kbIndexerLoop(const Context&) {}
bool semanticEnabled() { return false; }
void semanticIndexerLoop(const Context&) {}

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
