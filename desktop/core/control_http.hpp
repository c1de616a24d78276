// The control port's own HTTP/1.1: one request per connection, read from bytes, refused when it
// comes from a web page, answered with one JSON object. No socket here, so every rule is testable
// on bytes alone.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace keltomac {

using ControlHeaders = std::map<std::string, std::string>;

inline constexpr size_t kControlHeadLimit = 32768;
inline constexpr size_t kControlBodyLimit = 8388608;
inline constexpr std::string_view kWebPageRefusal = "this API serves local clients only, not web pages";
inline constexpr std::string_view kTokenRequired = "control token required";

struct ControlRequest {
  std::string method;
  std::string target;      // query string included
  ControlHeaders headers;  // names lower-cased
  std::string body;
};

// An error answer the reader decided; logReason is the app log's refusal reason when it has one.
struct ControlRefused {
  int status = 400;
  std::string error;
  std::optional<std::string> logLine;
};

struct ControlNeedMore {};
// Close without an answer: the peer finished before a whole head arrived.
struct ControlDrop {};

using ControlReadResult = std::variant<ControlNeedMore, ControlDrop, ControlRefused, ControlRequest>;

struct ControlReadOptions {
  int port = 0;  // the bound port, for the Host check
  // When set, the request must carry "Authorization: Bearer <token>".
  std::optional<std::string> token;
};

// Decides what the bytes received so far make: more to read, a drop, an error answer or a
// request. finished is true once the peer has stopped sending (or failed).
ControlReadResult readControlRequest(std::string_view buffer, bool finished,
                                     const ControlReadOptions& options);

// Why a request looks like it came from a web page, or nothing.
std::optional<std::string> controlRefusal(const ControlHeaders& headers, int port);
bool isLoopbackHost(std::string_view host, int port);
// Query parameters of a request target; names raw, values percent-decoded ("+" stays "+").
std::map<std::string, std::string> controlQuery(std::string_view target);
// Percent-decoding that fails on a bad escape or on bytes that are not UTF-8.
std::optional<std::string> percentDecode(std::string_view text);
std::string_view reasonPhrase(int status);
// The whole answer: head and compact JSON body, always HTTP/1.1 and Connection: close.
std::string controlAnswer(int status, const nlohmann::json& value);

}  // namespace keltomac
