// The demo agent's voice answer: a recorded file in the data directory instead of a voice service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelto {

class Database;

// The bytes of demo-voice.mp3, read once per process; nothing with the demo flag off or when
// the file is missing or empty.
[[nodiscard]] std::optional<std::string> demoVoiceAudio();

// Whether short voice answers can be made: in demo mode whether the recording is there, else
// whether the voice service's key is set.
[[nodiscard]] bool shortVoiceAvailable(std::string_view voiceKey);

// The demo answer's JSON payload (spoken text and the two reply choices).
[[nodiscard]] std::string demoVoicePayload();

// Completes the pending voice answer of one assistant message with the recording; true when this
// call turned the row ready (and so should push it). A ready row is left as it is.
bool demoFinishVoice(Database* db, std::string_view sessionKey, std::int64_t messageID);

}  // namespace kelto
