// Engine choice per conversation.
#include "cli_engines/engine_choice.hpp"

#include <charconv>

#include "core/config.hpp"
#include "core/database.hpp"
#include "core/store.hpp"
#include "models/context_window.hpp"
#include "session/session_prefs.hpp"

namespace kelto {
namespace {

// Works out which engine, model and context window apply to a conversation. The session's own
// model comes first, then the configured anthropicModel, and agentType only when neither settles
// it. The Codex window is the one value stored here, as a setting written by rememberCodexWindow
// and read by codexWindow under the same key.
bool isOrHasPrefix(std::string_view model, std::string_view name, std::string_view prefix) {
  return model == name || model.starts_with(prefix);
}

bool isEngineName(std::string_view s) {
  return s == "claude-code" || s == "codex-cli" || s == "gemini-cli" || s == "kimi-cli";
}

std::string codexWindowKey(std::string_view key) {
  // The model is part of the key, so after a model change the window remembered for the old one is
  // not used.
  return "codex-window:" + std::string(key) + ":" + sessionCLIModel(key);
}

}  // namespace

std::string cliEngineForModel(std::string_view model) {
  if (isOrHasPrefix(model, "codex-cli", "codex-cli/")) return "codex-cli";
  if (isOrHasPrefix(model, "kimi-cli", "kimi-code/")) return "kimi-cli";
  if (isOrHasPrefix(model, "claudecli", "claudecli/")) return "claude-code";
  if (model == "gemini-cli") return "gemini-cli";
  return "";
}

std::string sessionCLIEngine(std::string_view key) {
  SessionPrefs p = getSessionPrefs(key);
  // A session model decides alone: a non-CLI one gives "" even when agentType names an engine.
  if (!p.model.empty()) return cliEngineForModel(p.model);
  auto cfg = config();
  if (std::string e = cliEngineForModel(cfg->anthropicModel); !e.empty()) return e;
  if (isEngineName(cfg->agentType)) return cfg->agentType;
  return "";
}

std::string sessionCLIModel(std::string_view key) {
  SessionPrefs p = getSessionPrefs(key);
  std::string model = p.model.empty() ? config()->anthropicModel : p.model;
  if (!cliEngineForModel(model).empty()) return model;
  std::string engine = sessionCLIEngine(key);
  if (engine == "kimi-cli" || engine == "codex-cli" || engine == "gemini-cli") return engine;
  // The engine name "claude-code" is not a model name cliEngineForModel knows; "claudecli" maps
  // back to the same engine.
  if (engine == "claude-code") return "claudecli";
  return model;
}

std::string effectiveAPIModel(std::string_view key) {
  SessionPrefs p = getSessionPrefs(key);
  std::string fallback = config()->anthropicModel;
  std::string model = p.model.empty() ? fallback : p.model;
  if (cliEngineForModel(model).empty()) return model;
  // A CLI model cannot serve an API call, so the configured model steps in; "" means that one is a
  // CLI model too.
  if (cliEngineForModel(fallback).empty()) return fallback;
  return "";
}

int sessionContextWindow(std::string_view key) {
  if (sessionCLIEngine(key) == "codex-cli") return codexWindow(key);
  return modelContextWindow(sessionCLIModel(key));
}

void rememberCodexWindow(std::string_view key, int window) {
  if (!databaseOpen()) return;
  setSetting(Context::background(), codexWindowKey(key), std::to_string(window));
}

int codexWindow(std::string_view key) {
  if (!databaseOpen()) return 0;
  std::string v = getSetting(Context::background(), codexWindowKey(key));
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole value must be a number that fits an int: "200000" is accepted, while "200000x" or an
  // empty value gives 0.
  if (ec != std::errc() || end != v.data() + v.size()) return 0;
  return n;
}

}  // namespace kelto
