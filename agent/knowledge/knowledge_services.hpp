// Knowledge-base and memory services started by the entry.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/http_server.hpp"
#include "core/base_routes.hpp"
#include "models/message.hpp"

namespace kelto {

// Indexes pending knowledge documents every 20 seconds until the context ends.
void kbIndexerLoop(const Context& ctx);
// Whether a semantic index runs in this configuration.
bool semanticEnabled();
// Starts the semantic indexer once per process.
void semanticIndexerLoop(const Context& ctx);

// The web UI routes of the knowledge base, each wrapped by `wrap` (the web UI sign-in wrapper).
void registerKnowledgeWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap);
// The knowledge MCP endpoints (their own token check) and their two settings pages behind `wrap`.
void registerKBMCP(http::ServeMux& mux, const RouteGuard& wrap);

// The memory and knowledge-base tools a conversation is offered; none until those tools exist.
std::vector<ToolDefinition> memoryToolDefinitions();
std::vector<ToolDefinition> kbToolDefinitions(const std::string& session);

}  // namespace kelto
