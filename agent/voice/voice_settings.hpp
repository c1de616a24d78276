// The voice settings other subsystems read and check: dictation, short voice, push relay and the
// availability of Plimbo's follow-up suggestions.
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "core/config.hpp"

namespace kelto {

// The speech provider's own API base, which dictation uses when no base of its own is set.
inline constexpr std::string_view kElevenLabsDefaultBase = "https://api.elevenlabs.io";
// The voice short voice messages use when none is chosen (a public ready-made voice).
inline constexpr std::string_view kDefaultShortVoiceID = "JBFqnCBsd6RMkjVDRZzb";

// The dictation section of the settings view: provider, key (masked) and key_set, main_key,
// base_url, batch_only, enabled, plimbo_base and default_base.
[[nodiscard]] nlohmann::json dictationView();

// Guards the stored short_voice value: readers take the shared side, the settings patch the
// exclusive side while it replaces the value. Never taken inside a configuration edit.
[[nodiscard]] std::shared_mutex& shortVoiceSettingsLock();
// The effective short-voice settings: an empty voice id is the default voice, a speed of 0 is 1,
// an empty style "natural".
[[nodiscard]] ShortVoiceConfig shortVoiceConfig();
// The settings as JSON: voice_id, speed, style, in that order.
[[nodiscard]] std::string shortVoiceSettingsJSON(const ShortVoiceConfig& settings);
// The checks of a short-voice setting, first failure wins: the voice id (when required or given),
// the speed (0.7 to 1.2), the style (natural, steady or expressive).
[[nodiscard]] Status validateShortVoice(const ShortVoiceConfig& settings, bool voiceRequired);

// The cloud's push relay: cloud_url without trailing "/", or the maker's default base.
[[nodiscard]] std::string pushRelayBase();
// The push section of the settings view: relay (the push relay base) and tokens (registered
// devices).
[[nodiscard]] nlohmann::json pushSettingsView();

// The main key when the provider is Plimbo, which then also opens its speech relay; else "".
[[nodiscard]] std::string plimboVoiceKey();
// Whether voice messages can be made now: a Plimbo voice key is set.
[[nodiscard]] bool shortVoiceAvailable();

// Whether follow-up suggestions can come from the Plimbo service: the compatible address is a
// Plimbo one and its key is not blank.
[[nodiscard]] bool plimboSuggestionsAvailable();

}  // namespace kelto
