// The web page's short-voice surface: a conversation's voice messages as cards, its mode, retry,
// the autoplay claim, a reply choice sent through the queue, the audio, the provider's voice
// catalogue and a test sample.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/http_server.hpp"

namespace kelto {

// One voice message of a conversation as the page shows it.
struct ShortVoiceCard {
  std::int64_t id = 0;
  std::string status;  // pending, ready or failed
  std::string error;
  std::string spokenText;
  std::vector<std::string> choices;
  std::string audioURL;  // ready cards only
  bool played = false;
  int chosen = -1;
  bool canReply = false;  // ready, no choice sent, and still the conversation's newest row
};
[[nodiscard]] nlohmann::ordered_json toJSON(const ShortVoiceCard& card);

// The 200 newest voice messages of the conversation, newest first.
[[nodiscard]] Result<std::vector<ShortVoiceCard>> shortVoiceCards(const std::string& sessionKey);
// Queues the choice's text as the conversation's next message under "voice-choice:<id>", once
// per message: the same choice again succeeds without a second row, another one is refused.
[[nodiscard]] Status chooseShortVoice(const std::string& sessionKey, std::int64_t messageID, int choice);

void uiHandleShortVoice(http::ResponseWriter& w, http::Request& r);
void uiHandleShortVoiceAudio(http::ResponseWriter& w, http::Request& r);
void uiHandleShortVoiceVoices(http::ResponseWriter& w, http::Request& r);
void uiHandleShortVoiceTest(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
