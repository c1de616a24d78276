// One bounded request to a service outside the agent (a peer, the manager, OpenAI) whose answer
// becomes a tool's text, and the pieces of those answers the tools share.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/http_client.hpp"

namespace kelto {

struct Config;

// No answer a tool turns into text is larger: a broken or hostile service could send gigabytes.
inline constexpr size_t kServiceAnswerLimit = 4u << 20;

struct ServiceAnswer {
  int status = 0;
  std::string body;
};

// The rest of a body, at most limit bytes (text is nullopt when more came). A read that fails
// ends it: the text so far comes with the error. The body is closed either way.
struct BoundedBody {
  std::optional<std::string> text;
  std::optional<Error> readError;
};
[[nodiscard]] BoundedBody readBoundedBody(http::ResponseBody& body, size_t limit);

// Sends req on the default transport, tied to no turn, and reads the whole answer. A request
// that cannot be sent or read fails with "<failure>: <cause>", an answer past
// kServiceAnswerLimit with "<service> answer too large".
[[nodiscard]] Result<ServiceAnswer> callService(http::ClientRequest req, std::string_view service,
                                                std::string_view failure);

// The manager's agent API address of path: manager_host with its scheme and without trailing
// "/", as every manager call builds it.
[[nodiscard]] std::string managerAPIURL(const Config& cfg, std::string_view path);
// Bearer auth with the gateway token.
void setGatewayAuth(http::ClientRequest& req, const Config& cfg);

// A name split at "/" with each part escaped as one path segment; nullopt when a part is "." or
// "..", which would move the request to another resource.
[[nodiscard]] std::optional<std::string> escapedSegments(std::string_view name);

// An answer shown to the model as it came, invalid UTF-8 replaced.
[[nodiscard]] std::string answerText(std::string_view body);
// A JSON answer re-indented with two blanks per level; other text as answerText gives it.
[[nodiscard]] std::string indentedAnswer(std::string_view body);
// The first limit bytes of text and "…" when it is longer; a character may be split.
[[nodiscard]] std::string clipBytes(std::string_view text, size_t limit);

}  // namespace kelto
