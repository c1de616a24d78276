// Read-aloud: a stored message spoken whole, one part at a time, with every part's MP3 cached on
// the message's row under a key of the text and the voice settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/http_server.hpp"

namespace kelto {

struct ShortVoiceConfig;

inline constexpr std::size_t kReadAloudFirstPart = 300;
inline constexpr std::size_t kReadAloudPart = 500;
inline constexpr std::size_t kReadAloudTextMax = 100'000;
// The cache's JSON on one row; past it the cache keeps only the newest part.
inline constexpr std::size_t kReadAloudCacheLimit = 32u << 20;

// The speech base and key read-aloud uses: the Plimbo relay with the main key, else the
// dictation service's own when that is the speech provider; the key is empty when neither is.
struct ReadAloudTarget {
  std::string base;
  std::string key;
};
[[nodiscard]] ReadAloudTarget readAloudProvider();

// The stored content as speakable text: Vault values masked; images, link targets, data URIs,
// heading marks, emphasis marks and backticks gone.
[[nodiscard]] std::string readAloudText(std::string_view sessionKey, std::string_view content);
// The text in parts: at most 300 code points first (playback starts sooner), then 500, each
// ending after a blank in its last quarter when there is one.
[[nodiscard]] std::vector<std::string> readAloudParts(std::string_view text);
// The cache key: hex SHA-256 of the version, the speech base, the settings and the text.
[[nodiscard]] std::string readAloudCacheKey(std::string_view base, const ShortVoiceConfig& settings,
                                            std::string_view text);

// POST /ui/api/read-aloud: prepares one part (synthesised once, then served from the cache).
void uiHandleReadAloud(http::ResponseWriter& w, http::Request& r);
// GET and HEAD /ui/api/read-aloud/audio: one cached part, with byte ranges.
void uiHandleReadAloudAudio(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
