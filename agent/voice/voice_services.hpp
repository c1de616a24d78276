// Voice and answer-helper services used by the entry and the control routes.
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/http_server.hpp"
#include "core/base_routes.hpp"

namespace kelto {

// Gives titles to untitled conversations after a delay; ends when done.
void backfillSessionTitles(const Context& ctx);
// Running live voice sessions.
int geminiLiveCount();
// Cancels the live voice session of one conversation (all when empty); how many it stopped.
int stopGeminiLive(const std::string& sessionKey);
// Whether follow-up suggestions are on for a conversation; off while the helper service that
// writes them is not built.
bool sessionSuggestionsEnabled(std::string_view key);
// Cancels the conversation's pending follow-up suggestion; there is none to cancel yet.
void cancelFollowupSuggestion(std::string_view key);
// Cancels every pending follow-up suggestion; there is none to cancel yet.
void cancelAllFollowupSuggestions();

// The web UI routes of voice and answer helpers, each wrapped by `wrap` (the web UI sign-in wrapper).
void registerVoiceWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap);

}  // namespace kelto
