// Demo voice answers: one recording for every message, stored like a made voice answer.
#include "voice/demo_voice.hpp"

#include <mutex>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "core/config.hpp"
#include "core/db/database.hpp"
#include "core/demo.hpp"

namespace kelto {
namespace {

constexpr std::string_view kSpoken =
    "This is the Kelto demo agent. Every message gets this same answer. Open this conversation on your phone "
    "to "
    "watch it open kelto dot A I in the browser.";

}  // namespace

std::optional<std::string> demoVoiceAudio() {
  if (!demoModeOn()) return std::nullopt;
  static std::once_flag once;
  static std::optional<std::string> audio;
  // The file is tried once, and a failure is remembered too: a recording added later is not seen
  // until the process restarts. The demo check comes before this, so calls made with the mode off
  // do not use up that one try.
  std::call_once(once, [] {
    const std::string dir = config()->dataDir.empty() ? "." : config()->dataDir;
    auto bytes = readFile(dir + "/demo-voice.mp3");
    if (!bytes || bytes->empty()) {
      KLOG("[demo] no demo-voice.mp3 in {}: the watch gets no voice message", dir);
      return;
    }
    audio = std::move(*bytes);
  });
  return audio;
}

bool shortVoiceAvailable(std::string_view voiceKey) {
  // In demo mode the key is ignored, even when one is set.
  if (demoModeOn()) return demoVoiceAudio().has_value();
  return !voiceKey.empty();
}

std::string demoVoicePayload() {
  return dumpJSON(
      nlohmann::ordered_json{{"spoken_text", kSpoken}, {"choices", {"Thanks!", "Show me again"}}});
}

bool demoFinishVoice(Database* db, std::string_view sessionKey, std::int64_t messageID) {
  // False also covers a missing database, a missing recording and a failed update, not just a row
  // that was already done.
  if (!db) return false;
  auto audio = demoVoiceAudio();
  if (!audio) return false;
  DBBlob blob{std::vector<std::uint8_t>(audio->begin(), audio->end())};
  // The condition makes one writer the one that turns the row ready, and so the one that pushes.
  auto done = db->exec(Context::background(),
                       "UPDATE conversations SET voice_status='ready', voice_error='', voice_payload=?, "
                       "voice_audio=?, voice_request='' WHERE id=? AND session_key=? AND "
                       "COALESCE(voice_status,'') IN ('','pending','failed')",
                       dbArgs(demoVoicePayload(), blob, messageID, sessionKey));
  return done && done->rowsAffected == 1;
}

}  // namespace kelto
