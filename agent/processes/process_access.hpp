// The Cloudflare Access service token of a process endpoint: the sealed credential, its
// preparation when a definition is saved, and the two headers on every request to the server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/http_common.hpp"

namespace kelto {

struct ProjectProcess;

// The "cloudflare_access" object of a save request.
struct ProcessCloudflareInput {
  std::string clientID{};
  std::string clientSecret{};
  bool remove = false;
};

struct ProcessCloudflareCredential {
  std::string clientID{};
  std::string clientSecret{};
  std::string origin{};  // of the pull URL when the secret was entered
};

// scheme "://" host with port, in lower case; "" when the URL does not parse.
[[nodiscard]] std::string processAccessOrigin(std::string_view url);
// 1 to 4096 bytes, every one a printable ASCII character other than space.
[[nodiscard]] bool validProcessTokenText(std::string_view s);

// The stored credential; all empty when none is stored.
[[nodiscard]] Result<ProcessCloudflareCredential> readProcessCloudflare(std::string_view processID);
// The sealed credential a save stores (empty: none), with the record's two Cloudflare keys set.
// A failure leaves the stored token as it is.
[[nodiscard]] Result<std::string> prepareProcessCloudflare(ProjectProcess& p,
                                                           const std::optional<ProcessCloudflareInput>& input);
[[nodiscard]] Status validateProcessCloudflare(const ProjectProcess& p, const ProcessCloudflareCredential& c);
// Sets CF-Access-Client-Id and CF-Access-Client-Secret for a request to url, or says why the
// request must not be sent.
[[nodiscard]] Status addProcessCloudflareHeaders(http::Headers& headers, std::string_view url, const ProjectProcess& p);

}  // namespace kelto
