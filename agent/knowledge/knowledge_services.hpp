// Knowledge-base and memory services started by the entry.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "core/base_routes.hpp"
#include "models/message.hpp"

namespace kelto {

struct Config;

// Indexes pending knowledge documents every 20 seconds until the context ends.
void kbIndexerLoop(const Context& ctx);
// Whether a semantic index runs in this configuration: with contextual memory, standalone on the
// Plimbo service with its key and a PostgreSQL database; otherwise standalone with semantic
// memory on and an embeddings key.
bool semanticEnabled();
bool semanticEnabled(const Config& cfg);
// Runs the semantic indexer task; only the first call in a process runs it, later ones return.
void semanticIndexerLoop(const Context& ctx);
// How startSemanticIndexer starts the task (the entry's task group), set at start-up.
void setSemanticIndexerStarter(std::function<void()> start);
// Starts the semantic indexer task (once per process) and wakes it without waiting.
void startSemanticIndexer();

// The embedding model semantic memory uses when none is set.
inline constexpr std::string_view kDefaultEmbedModel = "voyage-3.5";
// The embedding model in use: "voyage-context-4" with contextual memory, else embed_model
// trimmed, else the default.
[[nodiscard]] std::string effectiveEmbedModel(const Config& cfg);

// The web UI routes of the knowledge base, each wrapped by `wrap`: a sign-in wrapper whose write
// guard tests the origin only, since these routes check content types themselves.
void registerKnowledgeWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap);
// The knowledge MCP endpoints (their own key check, refused while `active` says the web UI is
// off) and their two settings pages behind `wrap` (knowledge/kb_mcp_endpoint).
void registerKBMCP(http::ServeMux& mux, const RouteGuard& wrap, std::function<bool()> active);

// memory_search, memory_get and memory_write, in that order.
std::vector<ToolDefinition> memoryToolDefinitions();
// The kb_ tools a conversation is offered (knowledge/tool_knowledge_base).
std::vector<ToolDefinition> kbToolDefinitions(const std::string& session);

// A project delete's error, as the user should read it when the refusal came from another
// project still using this one's knowledge base; every other error unchanged
// (knowledge/knowledge_base_sharing).
[[nodiscard]] Error kbProjectDeleteError(Error err);
}  // namespace kelto
