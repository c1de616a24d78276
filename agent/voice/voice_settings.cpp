// Dictation, short-voice and push settings as the settings page reads and checks them.
#include "voice/voice_settings.hpp"

#include <mutex>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli_engines/engine_labels.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "models/provider_identity.hpp"
#include "voice/demo_voice.hpp"
#include "voice/dictation.hpp"

namespace kelto {
namespace {

// Reads the current configuration on each call and derives from it the views, effective values and
// availability answers for dictation, short voice and push. Stored values may be empty or zero;
// defaults are filled into the returned copy and not written back. Only the short-voice value is
// read under a lock.
bool validVoiceID(std::string_view id) {
  if (id.empty() || id.size() > 100) return false;
  for (char c : id) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// All fields but the two fixed bases come from one configuration snapshot, so they agree with each
// other. The key leaves only in masked form, and enabled needs both a base and a key.
nlohmann::json dictationView() {
  auto cfg = config();
  DictationTarget t = dictationTarget(*cfg);
  return {{"provider", cfg->dictationProvider},
          {"key", maskedKey(t.key)},
          {"key_set", !t.key.empty()},
          {"main_key", cfg->dictationProvider == "plimbo"},
          {"base_url", cfg->dictationBaseURL},
          {"batch_only", cfg->dictationBatchOnly},
          {"enabled", !t.base.empty() && !t.key.empty()},
          {"plimbo_base", plimboSpeechBase()},
          {"default_base", kElevenLabsDefaultBase}};
}

std::shared_mutex& shortVoiceSettingsLock() {
  static auto* mu = new std::shared_mutex();  // never destroyed: read by detached threads
  return *mu;
}

ShortVoiceConfig shortVoiceConfig() {
  ShortVoiceConfig out;
  {
    // Held just for the copy; the defaults are then applied to out, which no other thread sees.
    std::shared_lock lock(shortVoiceSettingsLock());
    out = config()->shortVoice;
  }
  if (out.voiceID.empty()) out.voiceID = kDefaultShortVoiceID;
  if (out.speed == 0) out.speed = 1;
  if (out.style.empty()) out.style = "natural";
  return out;
}

std::string shortVoiceSettingsJSON(const ShortVoiceConfig& s) {
  // The ordered type keeps insertion order; plain nlohmann::json would sort the keys and put speed
  // first.
  nlohmann::ordered_json j;
  j["voice_id"] = s.voiceID;
  j["speed"] = s.speed;
  j["style"] = s.style;
  return marshalGoCompact(j);
}

// Expects effective settings: a stored speed of 0 fails here, though shortVoiceConfig turns it
// into 1. An empty voice ID passes only when voiceRequired is false.
Status validateShortVoice(const ShortVoiceConfig& s, bool voiceRequired) {
  if ((voiceRequired || !s.voiceID.empty()) && !validVoiceID(s.voiceID)) {
    return fail("Choose a valid ElevenLabs voice ID");
  }
  // Written so that NaN fails too.
  if (!(s.speed >= 0.7 && s.speed <= 1.2)) return fail("Voice speed must be between 0.7 and 1.2");
  if (s.style != "natural" && s.style != "steady" && s.style != "expressive") {
    return fail("Voice style must be natural, steady or expressive");
  }
  return {};
}

std::string pushRelayBase() {
  std::string relay(trimBaseURL(config()->cloudURL));
  if (relay.empty()) relay = kMakerAPIBase;
  return relay;
}

// The count is also 0 when there is no database.
nlohmann::json pushSettingsView() {
  std::int64_t tokens = 0;
  if (auto db = agentDB()) {
    // An unreadable table shows no devices rather than failing the whole settings view.
    if (!db->queryRow(Context::background(), "SELECT COUNT(*) FROM push_tokens", {}, tokens)) tokens = 0;
  }
  return {{"relay", pushRelayBase()}, {"tokens", tokens}};
}

// A key of blanks only is trimmed to "", the same result as for another provider.
std::string plimboVoiceKey() {
  auto cfg = config();
  return uiProvider(*cfg) == "plimbo" ? std::string(trimSpace(cfg->openaiCompatKey)) : std::string();
}

// Calls the overload that takes a key, not itself.
bool shortVoiceAvailable() { return shortVoiceAvailable(plimboVoiceKey()); }

// Tests the compatible address itself, while plimboVoiceKey goes by uiProvider.
bool plimboSuggestionsAvailable() {
  auto cfg = config();
  return isPlimboURL(cfg->openaiCompatURL) && !trimSpace(cfg->openaiCompatKey).empty();
}

}  // namespace kelto
