// Knowledge services (the knowledge base and the semantic index are filled in with them).
#include "knowledge/knowledge_services.hpp"

#include <atomic>
#include <functional>
#include <mutex>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/same_origin.hpp"
#include "core/db/database.hpp"
#include "core/semantic_wake.hpp"
#include "knowledge/kb_web_api.hpp"
#include "knowledge/knowledge_base_index.hpp"
#include "knowledge/semantic_index.hpp"
#include "models/provider_identity.hpp"

namespace kelto {

// Decides whether a semantic index runs and with which embedding model, gets its one background
// task going, and supplies the knowledge base's web routes and the memory tools' schemas. Control
// passes through shared state: start-up code stores a starter with setSemanticIndexerStarter, and
// startSemanticIndexer calls it under a mutex and then notifies the wake signal. The starter is
// meant to lead to semanticIndexerLoop, where a process-wide flag lets one caller through, so
// asking for a start repeatedly is harmless. The loop for knowledge documents is separate from all
// this and is simply run on the real clock.
void kbIndexerLoop(const Context& ctx) { kbIndexerLoopOn(ctx, realClock()); }

bool semanticEnabled() { return semanticEnabled(*config()); }

// The two modes do not fall back on each other. With postgresContextMemory set, semanticMemory and
// voyageKey are not looked at, so a missing Plimbo key or a closed database gives false even when
// a Voyage key is present. Keys are trimmed first, so one made of blanks counts as unset.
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

namespace {

// The mutex covers both replacing the starter and running it, so a starter cannot be swapped out
// while it is being called.
struct IndexerStart {
  std::mutex mu;
  std::function<void()> start;
};

// The object is created on first use and deliberately not destroyed, so a request task still
// running during static teardown finds a usable mutex.
IndexerStart& indexerStart() {
  static IndexerStart* s = new IndexerStart();  // called from request tasks until the exit
  return *s;
}

}  // namespace

void semanticIndexerLoop(const Context& ctx) {
  static std::atomic<bool> started{false};
  // exchange sets the flag and returns its old value in one step, so of two simultaneous callers
  // exactly one reads false and goes on. Nothing clears the flag: once the loop has ended with its
  // context, a later call in the same process returns at once.
  if (started.exchange(true)) return;
  runSemanticIndexerLoop(ctx, realClock());
}

void setSemanticIndexerStarter(std::function<void()> start) {
  std::lock_guard lk(indexerStart().mu);
  indexerStart().start = std::move(start);
}

void startSemanticIndexer() {
  {
    std::lock_guard lk(indexerStart().mu);
    // The starter runs with the lock held, on each call. It has to hand the work to another task
    // and return: running the loop here would keep the mutex and hold back the notify below, and
    // calling this function or the setter from inside it would deadlock. With no starter set, the
    // call is just a wake.
    if (indexerStart().start) indexerStart().start();
  }
  semanticIndexWake().notify();
}

// Contextual memory fixes the model and ignores embedModel. Otherwise a blank setting such as "  "
// gives voyage-3.5, and " voyage-3 " gives "voyage-3".
std::string effectiveEmbedModel(const Config& cfg) {
  if (cfg.postgresContextMemory) return "voyage-context-4";
  std::string_view model = trimSpace(cfg.embedModel);
  return std::string(model.empty() ? kDefaultEmbedModel : model);
}

// The first two handlers go through withSameOriginRefusal, each with its own refusal text, before
// wrap is put around them; file and view get wrap alone.
void registerKnowledgeWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap) {
  mux.handle("/ui/api/knowledge", wrap(withSameOriginRefusal(kSameOriginJSONRequired, uiHandleKB)));
  mux.handle("/ui/api/knowledge/upload", wrap(withSameOriginRefusal("Same-origin request required", uiHandleKBUpload)));
  mux.handle("/ui/api/knowledge/file", wrap(uiHandleKBFile));
  mux.handle("/ui/api/knowledge/view", wrap(uiHandleKBView));
}

namespace {

nlohmann::json property(std::string_view type, std::string_view description) {
  return {{"type", type}, {"description", description}};
}

// The schema lists a single required argument, which has to be one of the keys in properties: for
// memory_search the result ends in "required": ["query"], leaving max and context optional.
ToolDefinition memoryTool(std::string_view name, std::string_view description, nlohmann::json properties,
                          std::string_view required) {
  return ToolDefinition{
      .name = std::string(name),
      .description = std::string(description),
      .inputSchema = {{"type", "object"}, {"properties", std::move(properties)}, {"required", nlohmann::json::array({required})}},
  };
}

}  // namespace

// The defaults and ceilings, such as 30 results or 500 lines, stand only in the description text
// the model reads. The schema carries no minimum or maximum, so changing a number here changes
// what the model is told and not what a call may pass; keep the wording in step with the code that
// runs the tools.
std::vector<ToolDefinition> memoryToolDefinitions() {
  return {
      memoryTool("memory_search",
                 "Focused keyword search of this project/conversation's MEMORY.md and memory/*.md. On standalone "
                 "agents, prefer conversation_search for unified recall across conversations and memory notes "
                 "with automatic reranking. Returns best-scoring paragraphs with file+line (Hebrew+English, "
                 "case-insensitive). Prefer this over memory_read (which is expensive).",
                 {{"query", property("string",
                                     "What to look for. Multiple words are AND-scored (all-on-one-line wins). "
                                     "Example: \"WhatsApp aliasing vesko\" or \"compress dry-run bucket\".")},
                  {"max", property("integer", "Max results to return (default 10, ceiling 30).")},
                  {"context", property("integer", "Lines of context to include around each match (default 2, max 6).")}},
                 "query"),
      memoryTool("memory_get",
                 "Read a slice of a memory file (MEMORY.md or memory/<date>.md) by line range — use AFTER "
                 "memory_search surfaces a file. Path accepts \"MEMORY.md\", \"memory/YYYY-MM-DD.md\", or a bare "
                 "date.",
                 {{"path", property("string",
                                    "File path. \"MEMORY.md\" or \"memory/YYYY-MM-DD.md\" or just \"YYYY-MM-DD\".")},
                  {"from", property("integer", "1-based line offset to start from (default 1).")},
                  {"lines", property("integer", "How many lines to read (default 200, max 500).")}},
                 "path"),
      memoryTool("memory_write",
                 "Append durable memory within this project/conversation only. target=\"memory\" (default, "
                 "MEMORY.md) for long-term facts (preferences, decisions, identities); target=\"today\" for "
                 "transient daily notes; or an explicit memory/<file>.md path.",
                 {{"content", property("string", "Markdown text to append.")},
                  {"target", property("string",
                                      "\"memory\" (default, → MEMORY.md), \"today\" (→ memory/YYYY-MM-DD.md), or an "
                                      "explicit path like \"memory/2026-05-24.md\".")},
                  {"section", property("string",
                                       R"(Optional H2 section heading prepended to the content. Example: "WhatsApp )"
                                       R"(policy" becomes "## WhatsApp policy\n\n<content>".)")}},
                 "content"),
  };
}

}  // namespace kelto
