// The speech provider's bases and paths.
#include "voice/speech_provider.hpp"

#include "base/text.hpp"
#include "core/config.hpp"
#include "models/provider_identity.hpp"
#include "voice/voice_settings.hpp"

namespace kelto {

// The base is trimmed before the empty test, so a setting that trims away to nothing also takes
// the default.
std::string speechProviderBase(const Config& cfg) {
  std::string base(trimBaseURL(cfg.dictationBaseURL));
  return base.empty() ? std::string(kElevenLabsDefaultBase) : base;
}

// Only the argument is trimmed here; plimboSpeechBase() is compared just as it is returned.
bool isPlimboSpeechBase(std::string_view base) { return trimBaseURL(base) == plimboSpeechBase(); }

std::string speechTTSPath(std::string_view voiceID) {
  std::string path(kSpeechTTSPath);
  path += voiceID;
  path += kSpeechTTSQuery;
  return path;
}

}  // namespace kelto
