// Memory notes of a returning user: after a pause of half an hour, the earlier exchange is
// distilled by the summariser and appended to the conversation's memory notes.
#pragma once

#include <chrono>
#include <string>

namespace kelto {

inline constexpr std::chrono::seconds kAutoMemoryPause{1800};

// Called for every turn before it stores its message: reads the pause and the transcript, then
// summarises and writes in a task of its own (through the compaction hooks' memory store). Every
// outcome is only logged.
void maybeAutoSaveMemory(const std::string& key);

}  // namespace kelto
