// Dictation into the composer: a single-use token and a ready WebSocket address for real-time
// speech-to-text in the browser, or one recorded upload relayed to batch speech-to-text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/http_server.hpp"

namespace kelto {

struct Config;

// An upload larger than this is refused before it reaches the speech service.
inline constexpr std::size_t kDictationUploadLimit = 15u << 20;

// The speech base and key dictation uses under a configuration; both empty without a provider.
struct DictationTarget {
  std::string base;
  std::string key;
};
[[nodiscard]] DictationTarget dictationTarget(const Config& cfg);
[[nodiscard]] std::string dictationBase();
[[nodiscard]] std::string dictationKey();
// Base and key both set.
[[nodiscard]] bool dictationEnabled();

// The two-letter code of a three-letter one the provider may report (any case); other codes
// come back as they were given.
[[nodiscard]] std::string dictationLanguageCode(std::string_view code);

// A single-use real-time token from the speech service (15 s, no redirects).
[[nodiscard]] Result<std::string> mintDictationToken(std::string_view base, std::string_view key);
// The provider's real-time WebSocket address with the token and options, query keys sorted.
[[nodiscard]] std::string dictationWSURL(std::string_view base, std::string_view token,
                                         std::string_view language);

// The settings page's connection test with the values typed in the form: the base that
// accepted the key. The stored key is sent only to the stored base.
[[nodiscard]] Result<std::string> testDictation(std::string_view provider, std::string_view key,
                                                std::string_view base);

// POST /ui/api/dictation/session: off, batch, or real time with the provider's address.
void uiHandleDictationSession(http::ResponseWriter& w, http::Request& r);
// POST /ui/api/dictation: the multipart upload (file, language) transcribed by the provider.
void uiHandleDictation(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
