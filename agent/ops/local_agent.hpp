// Requests from a command-line run to the agent serving on this machine, at localBaseURL. Under
// TLS only the agent's own certificate counts: its public key is pinned, nothing else trusted.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelto {

struct LocalAgentAnswer {
  int status = 0;
  std::string body;
  std::vector<std::string> setCookies{};  // the Set-Cookie fields, in order
};

struct LocalAgentRequest {
  std::string bearer{};
  std::string cookie{};
  std::string contentType{};
  std::string body{};
};

// One request with "Authorization: Bearer <bearer>" when a bearer is given; any HTTP answer is a
// result, whatever its status.
[[nodiscard]] Result<LocalAgentAnswer> localAgentRequest(std::string_view method, std::string_view path,
                                                         std::string_view bearer, std::chrono::milliseconds timeout);
// The same with a body, a cookie or no bearer.
[[nodiscard]] Result<LocalAgentAnswer> localAgentRequest(std::string_view method, std::string_view path,
                                                         const LocalAgentRequest& request,
                                                         std::chrono::milliseconds timeout);

// The pin of the public key of the first certificate in a PEM file: "sha256//<base64 digest of
// its SubjectPublicKeyInfo>".
[[nodiscard]] Result<std::string> certificatePublicKeyPin(const std::string& certPath);

// Whether the first certificate in a PEM file names the IP address (in its subject alternative
// names).
[[nodiscard]] Result<bool> certificateNamesIP(const std::string& certPath, const std::string& ip);

}  // namespace kelto
