// The speech provider's two bases, its key header and the paths of the operations the agent uses.
#pragma once

#include <string>
#include <string_view>

namespace kelto {

struct Config;

inline constexpr std::string_view kSpeechKeyHeader = "xi-api-key";
// Text-to-speech: kSpeechTTSPath + voice id + kSpeechTTSQuery.
inline constexpr std::string_view kSpeechTTSPath = "/v1/text-to-speech/";
inline constexpr std::string_view kSpeechTTSQuery = "?output_format=mp3_44100_128";
inline constexpr std::string_view kSpeechVoicesPath = "/v2/voices?";
inline constexpr std::string_view kSpeechRealtimeTokenPath = "/v1/single-use-token/realtime_scribe";
inline constexpr std::string_view kSpeechRealtimeSTTPath = "/v1/speech-to-text/realtime?";
inline constexpr std::string_view kSpeechBatchSTTPath = "/v1/speech-to-text";
inline constexpr std::string_view kSpeechTTSModel = "eleven_v3";
inline constexpr std::string_view kSpeechSTTModel = "scribe_v2";

// The provider's own base: the configured dictation base when set, else its public origin.
[[nodiscard]] std::string speechProviderBase(const Config& cfg);
// Whether requests to the base go through the Plimbo speech relay (and so carry the Plimbo key).
[[nodiscard]] bool isPlimboSpeechBase(std::string_view base);
// The text-to-speech path with its query for one voice.
[[nodiscard]] std::string speechTTSPath(std::string_view voiceID);

}  // namespace kelto
