// The memory settings endpoint's context-memory actions.
#include "webui/memory_settings.hpp"

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/json_response.hpp"
#include "knowledge/embeddings.hpp"
#include "knowledge/memory_context.hpp"

namespace kelto {
namespace {

using json = nlohmann::json;

constexpr size_t kActionBodyLimit = 4096;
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
  auto body = r.readBody(kActionBodyLimit);
  json doc = body ? json::parse(*body, nullptr, false) : json(json::value_t::discarded);
  if (doc.is_discarded() || !doc.is_object() || (doc.contains("action") && !doc["action"].is_string())) {
    errorJSON(w, 400, "invalid JSON");
    return std::nullopt;
  }
  return doc.value("action", std::string());
}

bool uiContextMemoryAction(http::ResponseWriter& w, http::Request& r, const std::string& action) {
  if (action != "test_context") return false;
  std::unique_lock lk(memorySettingsMu(), std::try_to_lock);
  if (!lk.owns_lock()) {
    errorJSON(w, 409, "A memory settings operation is already in progress");
    return true;
  }
  auto [ctx, cancel] = withTimeout(r.ctx(), kContextActionLimit);
  if (Status ready = contextMemoryReady(ctx); !ready) {
    cancel();
    errorJSON(w, 400, ready.error().text());
    return true;
  }
  auto probe = contextualEmbed(ctx, config()->openaiCompatKey, {std::string(kConnectionTestText)}, "query");
  cancel();
  if (!probe) {
    errorJSON(w, 400, probe.error().text());
    return true;
  }
  json status = semanticStatus();
  status["context_test_ok"] = true;
  jsonResponse(w, 200, status);
  return true;
}

void uiHandleMemory(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "POST") {
    auto action = decodeMemoryAction(w, r);
    if (!action) return;
    if (uiContextMemoryAction(w, r, *action)) return;
  }
  // The memory endpoint's own actions and its view come with the semantic index.
  notAvailableHandler("settings")(w, r);
}

}  // namespace kelto
