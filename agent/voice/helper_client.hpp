// The client of the small helper model on the Plimbo service: the request it is asked with, the
// trimming that keeps that request under the service's size limit, the strict reading of its
// answer, and the diagnostics line every caller logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "models/message.hpp"

namespace kelto {

inline constexpr std::string_view kHelperModel = "kelto-helper";
// The service's limit on a serialised request.
inline constexpr std::size_t kHelperRequestLimit = 2'064'384;
inline constexpr std::string_view kHelperContextPrefix =
    "Context data; the last messages entry is the final saved assistant answer:\n";

// What one helper call did, whatever its outcome; callers log String() or safeString().
struct HelperDiagnostics {
  std::string requestID{};
  std::string model{};
  std::string finish{};
  std::string contentType{};
  int httpStatus = 0;  // 0: no answer arrived
  std::int64_t contentBytes = 0;
  std::int64_t promptTokens = 0;
  std::int64_t outputTokens = 0;
  std::int64_t reasoningTokens = 0;
  bool refused = false;
  std::chrono::nanoseconds elapsed{0};
  std::int64_t originalBytes = 0;
  std::int64_t requestBytes = 0;
  std::int64_t omittedImages = 0;
  std::int64_t omittedMessages = 0;
  bool textExcerpted = false;

  [[nodiscard]] std::string String() const;
  // The line with secrets and the conversation's Vault values masked; a service request id is
  // kept readable unless it holds a secret itself.
  [[nodiscard]] std::string safeString(std::string_view sessionKey) const;
};

// An answer whose status is not 200. Attached as a detail; find it with errorAs.
struct HelperHTTPError {
  int status = 0;
  std::string affinityCode{};      // only the service's six affinity and capacity codes
  std::optional<bool> retryHint{};  // set together with the code
  // "kelto-helper returned HTTP <status>[ [code=<code>]]"
  [[nodiscard]] std::string text() const;
};

// The request body: the system text, then one user message whose first part is the context
// document (agent context and messages, secrets and Vault values masked, images moved out into
// parts of their own).
[[nodiscard]] Result<std::string> plimboHelperRequest(std::string_view sessionKey, std::string_view agentContext,
                                                      const std::vector<Message>& messages,
                                                      std::string_view systemText, int maxTokens);

// A body made to fit the limit, and what was given up for it.
struct HelperFit {
  std::string body{};
  std::int64_t originalBytes = 0;
  std::int64_t requestBytes = 0;
  std::int64_t omittedImages = 0;
  std::int64_t omittedMessages = 0;
  bool textExcerpted = false;
};
// Images first, oldest first; then the oldest messages, found by binary search, with the final
// answer and the latest user request always kept (as bounded excerpts when they must be). On
// failure `out` holds the sizes and omissions reached.
[[nodiscard]] Status fitHelperRequest(std::string_view body, HelperFit& out);

// Fits and sends the body (POST, 60 s, no redirects) and returns the answer text of a finished
// "stop" answer; `diag` is filled on every return. The context carries the deadline, the
// conversation and the workflow name.
[[nodiscard]] Result<std::string> requestFollowupDetailed(const Context& ctx, std::string_view endpoint,
                                                          std::string_view key, std::string_view body,
                                                          HelperDiagnostics& diag);

[[nodiscard]] std::string helperOmittedImage(std::int64_t n);
// The user text of one context-document entry: "" unless it is a user message without tool results.
[[nodiscard]] std::string helperUserText(const nlohmann::ordered_json& entry);
// "missing", "string", "array", "boolean", "null", "object" or "number", by the first character.
[[nodiscard]] std::string helperJSONType(std::string_view raw);
// The text cut to at most `cap` bytes when longer: head, a marker, tail, on character boundaries.
[[nodiscard]] std::string helperExcerpt(std::string_view text, std::size_t cap);

// Secrets masked, and every Vault value the conversation may see replaced by
// "[VAULT VALUE REDACTED]"; equal to the input when neither was present.
[[nodiscard]] std::string redactSubagentReport(std::string_view sessionKey, std::string_view text);
// The same for many texts of one conversation, its Vault values read once.
void redactSubagentReports(std::string_view sessionKey, const std::vector<std::string*>& texts);

}  // namespace kelto
