// The speech service's wire format for fakes: text-to-speech answered with real MP3 speech of the
// requested text (espeak-ng, then sox), the failures the agent must tell apart, and a whole
// scripted service: voice catalogue, real-time token, batch and real-time speech-to-text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/websocket_peer.hpp"

namespace kelto::testing {
class ScriptLoader;
}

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

// What a scripted speech service answers.
struct SpeechScript {
  std::string basePath{};  // "" for the provider itself, "/elevenlabs" behind the Plimbo relay
  std::string key{};       // the only key accepted (any when empty); others get 401
  std::string token = "rt-token-1";
  std::string transcript = "hello from the fake";  // batch text, and the committed real-time text
  std::string languageCode = "eng";
  std::string partial = "hello";
  std::vector<std::pair<std::string, std::string>> voices{};  // voice_id, name
};

// A speech service on a fake server:
// - POST /v1/text-to-speech/<voice>: spokenMP3 of the text;
// - GET /v2/voices: the catalogue filtered by `search`, `page_size` per page, `next_page_token`
//   the offset of the next page;
// - POST /v1/single-use-token/realtime_scribe: {token}, only for a bare request (Content-Length 0);
// - POST /v1/speech-to-text: a multipart form that must hold model_id scribe_v2 and a non-empty
//   file, answered {text, language_code};
// - GET /v1/speech-to-text/realtime?token=...: a WebSocket that answers the first audio chunk with
//   partial_transcript and one second of audio (or a commit) with committed_transcript.
class FakeSpeech {
 public:
  FakeSpeech(FakeModelServer& server, SpeechScript script);
  websocket::Peer& realtime() { return *realtime_; }

 private:
  std::shared_ptr<websocket::Peer> realtime_;
};

// The "speech" section of fake scripts: {"base_path", "key", "token", "transcript",
// "language_code", "partial", "voices": [{"voice_id", "name"}]}.
void registerScript(ScriptLoader& loader);

}  // namespace kelto::testing::speech
