// Voice and answer-helper services used by the entry and the control routes.
#pragma once

#include <string>

#include "base/context.hpp"

namespace kelto {

// Gives titles to untitled conversations after a delay; ends when done.
void backfillSessionTitles(const Context& ctx);
// Running live voice sessions.
int geminiLiveCount();
// Cancels the live voice session of one conversation (all when empty); how many it stopped.
int stopGeminiLive(const std::string& sessionKey);

}  // namespace kelto
