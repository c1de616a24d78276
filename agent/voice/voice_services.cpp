// The web UI routes of voice and answer helpers.
#include "voice/voice_services.hpp"

#include "voice/followup_suggestions.hpp"
#include "voice/live_bridge.hpp"
#include "voice/live_settings.hpp"
#include "voice/push_relay.hpp"

namespace kelto {

void registerVoiceWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap) {
  mux.handle("/ui/api/followup-suggestion", wrap(uiHandleFollowupSuggestion));
  mux.handle("/ui/api/push", wrap(uiHandlePush));
  mux.handle("/ui/api/gemini-live/settings", wrap(uiHandleGeminiLiveSettings));
  mux.handle("/ui/api/gemini-live/test", wrap(uiHandleGeminiLiveTest));
  mux.handle("/ui/api/gemini-live/ws", wrap(uiHandleGeminiLiveWS));
  registerNotAvailable(mux, wrap, "voice",
                       {"/ui/api/short-voice", "/ui/api/short-voice/audio", "/ui/api/short-voice/voices",
                        "/ui/api/short-voice/test", "/ui/api/read-aloud", "/ui/api/read-aloud/audio",
                        "/ui/api/dictation/session", "/ui/api/dictation", "/ui/api/search/smart"});
}

}  // namespace kelto
