// The memory settings endpoint: the status, the index actions and the contextual-memory switch.
#include "webui/memory_settings.hpp"

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/config_commit.hpp"
#include "core/semantic_wake.hpp"
#include "core/json_response.hpp"
#include "knowledge/embeddings.hpp"
#include "knowledge/context_memory_store.hpp"
#include "knowledge/knowledge_services.hpp"
#include "knowledge/memory_context.hpp"
#include "knowledge/semantic_index.hpp"

namespace kelto {
namespace {

using json = nlohmann::json;

constexpr size_t kMemorySettingsActionBodyLimit = 4096;
// The readiness check, the test embedding and the creation of the index share this one limit.
constexpr std::chrono::seconds kContextActionLimit{75};
constexpr std::string_view kConnectionTestText = "Kelto contextual memory connection test";

// Two context-memory actions never run at once; a second one is refused, not queued.
std::mutex& memorySettingsMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

void errorJSON(http::ResponseWriter& w, int status, const std::string& text) {
  jsonResponse(w, status, json{{"error", text}});
}

}  // namespace

std::optional<std::string> decodeMemoryAction(http::ResponseWriter& w, http::Request& r) {
  auto body = r.readBody(kMemorySettingsActionBodyLimit);
  json doc = body ? json::parse(*body, nullptr, false) : json(json::value_t::discarded);
  // The type is checked first because value() throws when "action" is present but not a string. A
  // missing action is no failure: it gives an empty text, which uiHandleMemory later refuses as
  // unknown.
  if (doc.is_discarded() || !doc.is_object() || (doc.contains("action") && !doc["action"].is_string())) {
    errorJSON(w, 400, "invalid JSON");
    return std::nullopt;
  }
  return doc.value("action", std::string());
}

namespace {

// Saves the switch; a failed save leaves it as it was.
Status saveContextSwitch(bool on) {
  auto saved = updateConfigIf([on](Config& cfg) {
    cfg.postgresContextMemory = on;
    return true;
  });
  if (!saved) return fail(saved.error());
  return {};
}

}  // namespace

// True means that an answer has been written, whether success or error, and the caller must not
// write another.
bool uiContextMemoryAction(http::ResponseWriter& w, http::Request& r, const std::string& action) {
  if (action != "test_context" && action != "enable_context" && action != "disable_context") return false;
  // Held until the function returns, so it also covers the remote test and the index creation.
  std::unique_lock lk(memorySettingsMu(), std::try_to_lock);
  if (!lk.owns_lock()) {
    errorJSON(w, 409, "A memory settings operation is already in progress");
    return true;
  }
  // Switching off runs no readiness check or test embedding, so it doesn't depend on the database
  // or the embedding service answering.
  if (action == "disable_context") {
    if (Status st = saveContextSwitch(false); !st) {
      errorJSON(w, 400, st.error().text());
      return true;
    }
    semanticIndexWake().notify();
    jsonResponse(w, 200, semanticStatus());
    return true;
  }
  auto [ctx, cancel] = withTimeout(r.ctx(), kContextActionLimit);
  // Cancels the timed context on each failed path; the successful path does so itself further
  // down. Returning true lets callers refuse in one statement.
  auto refuse = [&](const std::string& text) {
    cancel();
    errorJSON(w, 400, text);
    return true;
  };
  if (Status ready = contextMemoryReady(ctx); !ready) return refuse(ready.error().text());
  auto probe = contextualEmbed(ctx, config()->openaiCompatKey, {std::string(kConnectionTestText)}, "query");
  if (!probe) return refuse(probe.error().text());
  // The order matters: the switch is saved only after the test embedding has worked and the index
  // exists, and the indexer starts only after the save. A failure at any step leaves the switch
  // unchanged. "test_context" skips this block and changes no setting.
  if (action == "enable_context") {
    if (Status st = ensureContextMemory(ctx); !st) {
      return refuse("Could not create the contextual index. Check schema permissions and pgvector installation.");
    }
    if (Status st = saveContextSwitch(true); !st) return refuse(st.error().text());
    startSemanticIndexer();
  }
  cancel();
  json status = semanticStatus();
  status["context_test_ok"] = true;
  jsonResponse(w, 200, status);
  return true;
}

void uiHandleMemory(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") {
    jsonResponse(w, 200, semanticStatus());
    return;
  }
  if (r.method != "POST") {
    errorJSON(w, 405, "method not allowed");
    return;
  }
  auto action = decodeMemoryAction(w, r);
  if (!action) return;
  if (uiContextMemoryAction(w, r, *action)) return;
  // Read once, so a single request stays with one kind of index even if the switch is changed
  // while it runs.
  const bool contextual = config()->postgresContextMemory;
  if (*action == "reindex") {
    if (contextual) {
      if (Status st = contextMemoryReindex(r.ctx()); !st) {
        errorJSON(w, 400, "Could not schedule contextual reindex");
        return;
      }
      semanticIndexWake().notify();
    } else {
      semanticReindex();
    }
  } else if (*action == "index_now") {
    // In contextual mode the request must first be recorded by the nudge, and a failure there ends
    // in a 400 without a wake-up. Otherwise waking the indexer is all that is needed.
    if (contextual) {
      if (Status st = contextMemoryNudge(r.ctx()); !st) {
        errorJSON(w, 400, "Could not schedule contextual indexing; check PostgreSQL connectivity");
        return;
      }
    }
    semanticIndexWake().notify();
  } else {
    errorJSON(w, 400, "unknown action");
    return;
  }
  jsonResponse(w, 200, semanticStatus());
}

}  // namespace kelto
