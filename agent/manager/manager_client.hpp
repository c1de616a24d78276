// The manager REST client: URL builders, the retried call by path and the single-attempt calls
// to absolute URLs, all refused in standalone mode; and the host checks of a check-in answer.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_client.hpp"

namespace kelto {

struct Config;

// manager_host with a scheme when it has none and without trailing "/", then path. A host
// without a scheme gets "https://", a loopback one "http://".
[[nodiscard]] std::string managerURL(std::string_view path);
[[nodiscard]] std::string managerURL(const Config& cfg, std::string_view path);
// The same for another manager host (tunnel_host).
[[nodiscard]] std::string managerURLAt(std::string_view host, std::string_view path);

// The manager's public base for links shown to people: public_url (with "https://" when it has
// no scheme), else manager_host as managerURL gives it a scheme. Trailing "/" kept.
[[nodiscard]] std::string publicBase();
[[nodiscard]] std::string publicBase(const Config& cfg);

struct ManagerAnswer {
  std::string body;
  int status = 0;
};

// How often callManager may send one request.
enum class ManagerRetry {
  kDefault,
  // For changes the model must not see made twice (a mail sent, an event created): one attempt,
  // and a second only when the first could not connect. Every status comes back as an answer.
  kOnlyUnsent,
};

// What callManager sleeps and sends with; tests replace both.
struct ManagerCallOptions {
  const Clock* clock = nullptr;                  // realClock() when null
  std::shared_ptr<http::Transport> transport{};  // the process default when null
  std::chrono::milliseconds attemptTimeout{30000};
  ManagerRetry retry = ManagerRetry::kDefault;
};

// One call by path with the gateway token, up to seven attempts with back-off (500 ms, 1 s, 2 s,
// 4 s, 8 s, 8 s). GET is retried on network failures and on 502, 503 and 504; other methods,
// which the manager may already have carried out, only when no connection could be made or on
// 503. Query entries with empty values are dropped. After the last attempt a gateway status
// comes back as an answer, a network failure as "manager unreachable after 7 attempts: ...".
// Waits end with the context.
[[nodiscard]] Result<ManagerAnswer> callManager(const Context& ctx, std::string_view method, std::string_view path,
                                                const std::map<std::string, std::string>& query = {},
                                                std::string_view body = {},
                                                const ManagerCallOptions& options = {});

// Whether an error or HTTP status from the manager means it is unreachable or failing: a tool
// that needs it then tells the model to retry later.
[[nodiscard]] bool IsManagerDegraded(const Error* err, int status);

// The text a tool returns for a passing manager outage, so the model carries on with other tools.
[[nodiscard]] std::string managerDegradedText(std::string_view tool);

// Single attempts to an absolute URL with the gateway token and a 15 s limit; a status outside
// 200..299 is the error "manager %d: %s".
[[nodiscard]] Result<std::string> managerGet(const Context& ctx, std::string_view url);
[[nodiscard]] Result<std::string> managerPost(const Context& ctx, std::string_view url, std::string_view body);
[[nodiscard]] Result<std::string> managerPatch(const Context& ctx, std::string_view url, std::string_view body);
[[nodiscard]] Result<std::string> doManagerRequest(const Context& ctx, http::ClientRequest request);

// Trimmed, without trailing "/"; valid when it has an http or https scheme and a host.
[[nodiscard]] std::pair<std::string, bool> validManagerURL(std::string_view text);

// Adopts the hosts of a check-in answer into cfg: a valid value that differs is stored
// normalised (the manager and tunnel host logged as moved), a malformed one is logged and
// ignored, an empty one changes nothing. Log lines are appended to `logs`, for the caller to
// write once the edit is published.
void applyManagerHost(Config& cfg, std::string_view managerHost, std::string_view tunnelHost,
                      std::string_view publicURL, std::vector<std::string>& logs);

// A host as it may be printed: without its user-info part and with the configured credentials
// masked.
[[nodiscard]] std::string hostForLog(std::string_view host, const Config& cfg);

}  // namespace kelto
