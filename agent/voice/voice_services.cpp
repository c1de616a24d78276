// The web UI routes of voice and answer helpers.
#include "voice/voice_services.hpp"

#include "voice/dictation.hpp"
#include "voice/followup_suggestions.hpp"
#include "voice/live_bridge.hpp"
#include "voice/live_settings.hpp"
#include "voice/push_relay.hpp"
#include "voice/read_aloud.hpp"
#include "voice/short_voice_routes.hpp"

namespace kelto {

// Binds thirteen /ui/api/ paths to their handlers, passing each handler through the caller's wrap
// before the mux gets it. Nothing is kept here; the mux holds the result. A route added without
// wrap would be served without the web UI's sign-in check.
void registerVoiceWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap) {
  mux.handle("/ui/api/followup-suggestion", wrap(uiHandleFollowupSuggestion));
  mux.handle("/ui/api/push", wrap(uiHandlePush));
  mux.handle("/ui/api/short-voice", wrap(uiHandleShortVoice));
  // Sub-paths such as /audio, /voices and /test have entries of their own beside the parent path,
  // each with a separate handler.
  mux.handle("/ui/api/short-voice/audio", wrap(uiHandleShortVoiceAudio));
  mux.handle("/ui/api/short-voice/voices", wrap(uiHandleShortVoiceVoices));
  mux.handle("/ui/api/short-voice/test", wrap(uiHandleShortVoiceTest));
  mux.handle("/ui/api/read-aloud", wrap(uiHandleReadAloud));
  mux.handle("/ui/api/read-aloud/audio", wrap(uiHandleReadAloudAudio));
  mux.handle("/ui/api/dictation/session", wrap(uiHandleDictationSession));
  mux.handle("/ui/api/dictation", wrap(uiHandleDictation));
  mux.handle("/ui/api/gemini-live/settings", wrap(uiHandleGeminiLiveSettings));
  mux.handle("/ui/api/gemini-live/test", wrap(uiHandleGeminiLiveTest));
  mux.handle("/ui/api/gemini-live/ws", wrap(uiHandleGeminiLiveWS));
}

}  // namespace kelto
