// Typed model failures (HTTP errors, stream error frames, content filtering) and the one-line
// warnings a user sees for any model failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/http_common.hpp"

namespace kelto {

// A provider answered with an HTTP error status. Attached as a detail; find it with errorAs.
struct ModelHTTPError {
  std::string provider{};  // "Anthropic", "Anthropic catalog", ...
  int status = 0;
  std::string body{};
  std::string requestID{};
  std::string code{};               // the provider's error code from the body
  std::optional<bool> retryable{};  // the provider's own verdict, when it gave one
  std::chrono::nanoseconds retryAfter{0};
  std::int64_t requestBytes = 0;    // size of the request body sent, 0 when unknown
  std::int64_t bodyLimitBytes = 0;  // the server's announced request-body limit, 0 when none

  // "<provider> API error <status>: <body>"
  [[nodiscard]] std::string text() const;
  [[nodiscard]] bool requestTooLarge() const;
  [[nodiscard]] std::string friendlyRequestSizeError() const;
};

// The error carrying `detail`, with its text.
[[nodiscard]] Error modelHTTPErrorFrom(ModelHTTPError detail);
// The error for an answer with an error status: code, retry verdict and wait from the body and
// headers, request id and body limit from the headers.
[[nodiscard]] Error newModelHTTPError(std::string provider, int status, const http::Headers& headers,
                                      std::string body, std::int64_t requestBytes);

// An error frame inside a provider stream (also the Anthropic stream's error events).
struct OpenAIStreamError {
  std::string message{};
  std::string type{};
  std::string code{};  // raw JSON text of the code ("" when absent)
  std::string requestID{};
  int status = 0;
  std::optional<bool> retryable{};
  std::int64_t retryAfterMS = 0;

  // " [code=..., type=..., request_id=...]" with the present items, or "".
  [[nodiscard]] std::string diagnostics() const;
  // The message (or "Provider stream error") followed by the diagnostics.
  [[nodiscard]] std::string text() const;
};

[[nodiscard]] Error openAIStreamErrorFrom(OpenAIStreamError detail);
// Reads an error object of a stream frame or event (`message`, `type`, `code`, `request_id`,
// `status`, `retryable`, `retry_after_ms`); fields of the wrong kind are an error.
[[nodiscard]] Result<OpenAIStreamError> openAIStreamErrorFromJSON(const nlohmann::json& j);

// The provider blocked an answer with its content-safety filter.
struct ModelContentFilteredError {
  std::string model{};
  std::string requestID{};
  [[nodiscard]] std::string text() const;
};
[[nodiscard]] Error newModelContentFilteredError(std::string model, std::string requestID);

// Ends of input, as stream readers report them; both count as recoverable network failures.
const Error& errEndOfInput();            // "EOF"
const Error& errUnexpectedEndOfInput();  // "unexpected EOF"

// Every failure to obtain a Plimbo conversation id wraps this one error.
const Error& errPlimboConversationIdentity();
// An affinity or capacity failure of the Plimbo service: the identity error, or an HTTP error or
// stream error carrying one of its six session and capacity codes.
[[nodiscard]] bool isPlimboAffinityError(const Error& err);

// The warning for any model failure (the turn loop's).
[[nodiscard]] std::string friendlyModelError(const Error& err);
// The warning for an error text, by case-sensitive substring tests (the chat channels').
[[nodiscard]] std::string friendlyAPIError(std::string_view text);
// The short error text of a provider's error body: its error.message when that is a non-empty
// text, else the body trimmed, cut to 160 bytes with "…" when longer.
[[nodiscard]] std::string apiErrorMessage(std::string_view body);

// d rounded to a multiple of unit, halves away from zero (as the texts of model failures show
// durations: "1m30s" for whole seconds, "1.234s" for milliseconds).
[[nodiscard]] std::chrono::nanoseconds roundDuration(std::chrono::nanoseconds d,
                                                     std::chrono::nanoseconds unit);

}  // namespace kelto
