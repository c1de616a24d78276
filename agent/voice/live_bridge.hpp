// The live voice bridge: the browser's socket on /ui/api/gemini-live/ws joined to the provider's,
// the connection test, and what the bridge asks of the subsystems above it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "models/message.hpp"
#include "voice/live_settings.hpp"

namespace kelto {

// Installed by app; an empty member stands for a build without that subsystem.
struct GeminiLiveHooks {
  // The conversation's tool catalogue, filtered for it; empty: no tools.
  std::function<std::vector<ToolDefinition>(const std::string& session)> sessionTools{};
  // The one tool gate; its result and error texts are already sanitised.
  std::function<Result<std::string>(const Context& ctx, std::string_view tool, std::string_view input)>
      executeTool{};
  // The two-factor actor of a web request.
  std::function<std::string(const http::Request& r)> webActor{};
};
void setGeminiLiveHooks(GeminiLiveHooks hooks);
[[nodiscard]] std::shared_ptr<const GeminiLiveHooks> geminiLiveHooks();

// The setup message of a session: model, voice, thinking, system text with the language rule,
// transcription and tools.
[[nodiscard]] std::string geminiLiveSetup(const GeminiLiveSettings& s, const std::string& system,
                                          const std::vector<nlohmann::ordered_json>& declarations);

// GET /ui/api/gemini-live/ws: admission, then the session on the upgraded socket.
void uiHandleGeminiLiveWS(http::ResponseWriter& w, http::Request& r);
// POST /ui/api/gemini-live/test: the whole setup without audio.
void uiHandleGeminiLiveTest(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
