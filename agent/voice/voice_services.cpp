// Voice services (filled in with voice and answer helpers).
#include "voice/voice_services.hpp"

namespace kelto {

void backfillSessionTitles(const Context&) {}
// No live voice session can run before the voice subsystem exists.
int geminiLiveCount() { return 0; }
int stopGeminiLive(const std::string&) { return 0; }
bool sessionSuggestionsEnabled(std::string_view) { return false; }
void cancelFollowupSuggestion(std::string_view) {}
void cancelAllFollowupSuggestions() {}

void registerVoiceWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap) {
  registerNotAvailable(
      mux, wrap, "voice",
      {"/ui/api/followup-suggestion", "/ui/api/short-voice", "/ui/api/short-voice/audio",
       "/ui/api/short-voice/voices", "/ui/api/short-voice/test", "/ui/api/read-aloud",
       "/ui/api/read-aloud/audio", "/ui/api/push", "/ui/api/gemini-live/settings", "/ui/api/gemini-live/test",
       "/ui/api/gemini-live/ws", "/ui/api/dictation/session", "/ui/api/dictation", "/ui/api/search/smart"});
}

}  // namespace kelto
