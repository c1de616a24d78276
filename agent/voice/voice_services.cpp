// Voice services (filled in with voice and answer helpers).
#include "voice/voice_services.hpp"

namespace kelto {

void backfillSessionTitles(const Context&) {}
// No live voice session can run before the voice subsystem exists.
int geminiLiveCount() { return 0; }
int stopGeminiLive(const std::string&) { return 0; }
bool sessionSuggestionsEnabled(std::string_view) { return false; }
void cancelFollowupSuggestion(std::string_view) {}

}  // namespace kelto
