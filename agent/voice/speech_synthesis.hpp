// The one road to the speech provider: a request with its own client, size limit, audio check,
// user-facing failure texts and one "[voice-http]" log line; and text-to-speech built on it.
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

inline constexpr std::size_t kVoiceAnswerLimit = 4u << 20;

// What went wrong with a speech request, for the log; the text is the one shown to the user.
struct VoiceFailure {
  std::string
      kind;  // timeout, canceled, dns, connection, authentication, http_status, invalid_size, content_type
  std::string text;
};
// Attached to every error of elevenVoiceHTTP; find it with errorAs.
struct VoiceHTTPError {
  std::string kind;
  int status = 0;
};

// A transport failure sorted by cause, deadlines first.
[[nodiscard]] VoiceFailure voiceTransportFailure(const Context& ctx, const Error& err);

// One request to base + path (the path may carry a query) with the key in "xi-api-key": 90 s in
// all, no redirects, at most 4 MiB of answer; a POST must be answered with audio. The error text
// is for the user; the provider's own answer never reaches it.
[[nodiscard]] Result<std::string> elevenVoiceHTTP(const Context& ctx, std::string_view method,
                                                  std::string_view base, std::string_view pathWithQuery,
                                                  std::string_view key, std::string_view body);

// The MP3 of the text in the voice; style steady, natural or expressive sets the stability.
[[nodiscard]] Result<std::string> synthesizeElevenVoice(const Context& ctx, std::string_view base,
                                                        std::string_view key, std::string_view voiceID,
                                                        std::string_view style, std::string_view text,
                                                        double speed);

// The body synthesizeElevenVoice sends.
[[nodiscard]] std::string elevenVoiceTTSBody(std::string_view text, std::string_view style, double speed);

}  // namespace kelto
