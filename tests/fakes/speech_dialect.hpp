// The speech service's wire format for fakes: text-to-speech answered with real MP3 speech of the
// requested text (espeak-ng, then sox), and the failures the agent must tell apart.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "fakes/fake_model_server.hpp"

namespace kelto::testing::speech {

// The route pattern of every text-to-speech request under a base path ("" or "/elevenlabs").
std::string ttsPattern(std::string_view basePath = "");

// MP3 speech of the text, 44.1 kHz mono at 128 kbit/s.
Result<std::string> spokenMP3(std::string_view text);
// Answers each text-to-speech request with spokenMP3 of its "text" (audio/mpeg); a body without
// a text gets 400.
Responder speakRequestedText();
// 200 with audio/mpeg and exactly these bytes.
ScriptedResponse audioAnswer(std::string bytes);

// The length in seconds and the format name soxi reads from MP3 bytes.
struct SoxInfo {
  double seconds = 0;
  std::string type;
};
Result<SoxInfo> soxiInfo(const std::string& mp3);

}  // namespace kelto::testing::speech
