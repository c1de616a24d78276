// The manager REST client.
#include "manager/manager_client.hpp"

#include <array>
#include <cctype>

#include "base/log.hpp"
#include "base/outside_errors.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/manager_address.hpp"
#include "core/manager_link.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

constexpr int kMaxAttempts = 7;
constexpr std::array<std::chrono::milliseconds, kMaxAttempts - 1> kBackoff = {500ms, 1000ms, 2000ms,
                                                                              4000ms, 8000ms, 8000ms};
constexpr size_t kClientAnswerLimit = 64u << 20;
constexpr std::chrono::seconds kSingleAttemptTimeout{15};

bool isGatewayStatus(int status) { return status == 502 || status == 503 || status == 504; }

// Whether the attempt's outcome may be sent again. A request other than GET may have been carried
// out when the connection died or a gateway gave up after forwarding it; only a refused connection
// and 503 (the manager turned it away) are safe to repeat.
bool retryableFailure(std::string_view method, const Error& err) {
  if (method == "GET") return true;
  const auto* te = errorAs<http::TransportError>(err);
  return te != nullptr && te->connect;
}
bool retryableStatus(std::string_view method, int status) {
  return method == "GET" ? isGatewayStatus(status) : status == 503;
}

Result<std::string> sendOnce(const Context& ctx, http::ClientRequest request,
                             std::shared_ptr<http::Transport> transport);

Result<std::string> singleAttempt(const Context& ctx, std::string method, std::string_view url,
                                  std::string_view body, bool withBody) {
  auto cfg = config();
  if (cfg->standalone) return fail(errStandaloneManager());
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = std::string(url);
  req.headers.set("Authorization", "Bearer " + cfg->gatewayToken);
  if (withBody) {
    req.headers.set("Content-Type", "application/json");
    req.body = std::string(body);
  }
  // A change on a connection of its own, for the reason callManager gives.
  return sendOnce(ctx, std::move(req), withBody ? http::newCurlTransport() : nullptr);
}

}  // namespace

std::string managerURLAt(std::string_view host, std::string_view path) {
  return managerBaseURL(host) + std::string(path);
}
std::string managerURL(const Config& cfg, std::string_view path) { return managerURLAt(cfg.managerHost, path); }
std::string managerURL(std::string_view path) { return managerURL(*config(), path); }

std::string publicBase(const Config& cfg) {
  if (!cfg.publicURL.empty()) {
    return hasHTTPScheme(cfg.publicURL) ? cfg.publicURL : "https://" + cfg.publicURL;
  }
  return withManagerScheme(cfg.managerHost);
}
std::string publicBase() { return publicBase(*config()); }

Result<ManagerAnswer> callManager(const Context& ctx, std::string_view method, std::string_view path,
                                  const std::map<std::string, std::string>& query, std::string_view body,
                                  const ManagerCallOptions& options) {
  auto cfg = config();
  if (cfg->standalone) return fail(errStandaloneManager());
  if (cfg->managerHost.empty() || cfg->gatewayToken.empty()) {
    return fail("manager_host or gateway_token not configured");
  }
  std::string url = managerURL(*cfg, path);
  std::string encoded;
  for (const auto& [name, value] : query) {  // std::map: sorted by name
    if (value.empty()) continue;
    if (!encoded.empty()) encoded += '&';
    encoded += queryEscape(name) + "=" + queryEscape(value);
  }
  if (!encoded.empty()) url += "?" + encoded;
  const Clock& clock = options.clock ? *options.clock : realClock();
  const std::string m(method);

  const bool onlyUnsent = options.retry == ManagerRetry::kOnlyUnsent;
  const int attempts = onlyUnsent ? 2 : kMaxAttempts;
  // A change goes out on a connection of its own: libcurl resends a request whose kept-alive
  // connection closed unanswered, and the manager may have carried it out already.
  std::shared_ptr<http::Transport> transport = options.transport;
  if (onlyUnsent && !transport) transport = http::newCurlTransport();
  for (int attempt = 1;; ++attempt) {
    http::ClientRequest req;
    req.method = m;
    req.url = url;
    req.headers.set("Authorization", "Bearer " + cfg->gatewayToken);
    if (!body.empty()) {
      req.headers.set("Content-Type", "application/json");
      req.body = std::string(body);
    }
    req.options.timeout = options.attemptTimeout;
    auto resp = http::fetch(ctx, std::move(req), kClientAnswerLimit, transport);
    const auto wait = attempt < kMaxAttempts ? kBackoff[attempt - 1] : std::chrono::milliseconds(0);
    if (!resp) {
      Error err = http::withoutRequestURL(resp.error(), url);
      if (ctx.done()) return fail(std::move(err));
      if (onlyUnsent) {
        const auto* te = errorAs<http::TransportError>(err);
        if (attempt == attempts || te == nullptr || !te->connect)
          return failWrap(fmt::format("manager {} {}", m, path), std::move(err));
        KLOG("[callManager] {} {}: network error {} - retrying in {} (attempt {}/{})", m, path,
             maskConfiguredSecrets(err.text(), *config()), formatDuration(wait), attempt, attempts);
        TRY(clock.sleep(ctx, wait));
        continue;
      }
      if (attempt == kMaxAttempts) {
        return fail(Error::wrapping(fmt::format("manager unreachable after {} attempts: {}", kMaxAttempts, err),
                                    err));
      }
      if (!retryableFailure(m, err)) return failWrap(fmt::format("manager {} {}", m, path), std::move(err));
      KLOG("[callManager] {} {}: network error {} - retrying in {} (attempt {}/{})", m, path,
           maskConfiguredSecrets(err.text(), *config()), formatDuration(wait), attempt, kMaxAttempts);
    } else {
      if (onlyUnsent || attempt == kMaxAttempts || !retryableStatus(m, resp->status)) {
        return ManagerAnswer{.body = std::move(resp->body), .status = resp->status};
      }
      KLOG("[callManager] {} {}: HTTP {} - retrying in {} (attempt {}/{})", m, path, resp->status,
           formatDuration(wait), attempt, kMaxAttempts);
    }
    TRY(clock.sleep(ctx, wait));
  }
}

bool IsManagerDegraded(const Error* err, int status) {
  if (err != nullptr) {
    static constexpr std::string_view kPhrases[] = {
        "manager unreachable", "manager temporarily unavailable", "connection refused", "connection reset",
        "no such host",        "i/o timeout",                     "EOF",                "context deadline exceeded"};
    const std::string& text = err->text();
    for (std::string_view p : kPhrases)
      if (text.find(p) != std::string::npos) return true;
  }
  return status >= 500 && status <= 599;
}

std::string managerDegradedText(std::string_view tool) {
  return fmt::format(
      "⚠️ {} temporarily unavailable: the Kelto manager is restarting or unreachable. This is usually "
      "transient (≈10-30 seconds). You can:\n  • Retry this tool in a moment — the manager auto-recovers.\n"
      "  • Continue with tools that don't need the manager (shell, file_read, web_search, edit_file).\n"
      "  • If a user is waiting for an answer that strictly needs this tool, tell them briefly and continue "
      "when the manager is back.",
      tool);
}

Result<std::string> doManagerRequest(const Context& ctx, http::ClientRequest request) {
  return sendOnce(ctx, std::move(request), nullptr);
}

namespace {

Result<std::string> sendOnce(const Context& ctx, http::ClientRequest request,
                             std::shared_ptr<http::Transport> transport) {
  request.options.timeout = kSingleAttemptTimeout;
  const std::string url = request.url;
  auto resp = http::fetch(ctx, std::move(request), kClientAnswerLimit, std::move(transport));
  if (!resp) {
    Error err = http::withoutRequestURL(resp.error(), url);
    return fail(Error::wrapping("manager request failed: " + err.text(), err));
  }
  if (resp->status < 200 || resp->status > 299)
    return failf("manager {}: {}", resp->status, bodyExcerpt(resp->body));
  return std::move(resp->body);
}

}  // namespace

Result<std::string> managerGet(const Context& ctx, std::string_view url) {
  return singleAttempt(ctx, "GET", url, {}, false);
}
Result<std::string> managerPost(const Context& ctx, std::string_view url, std::string_view body) {
  return singleAttempt(ctx, "POST", url, body, true);
}
Result<std::string> managerPatch(const Context& ctx, std::string_view url, std::string_view body) {
  return singleAttempt(ctx, "PATCH", url, body, true);
}

std::pair<std::string, bool> validManagerURL(std::string_view text) {
  std::string s(trimSpace(text));
  while (s.ends_with('/')) s.pop_back();
  const auto sep = s.find("://");
  if (s.empty() || sep == std::string::npos) return {s, false};
  const std::string scheme = toLowerASCII(std::string_view(s).substr(0, sep));
  if (scheme != "http" && scheme != "https") return {s, false};
  for (unsigned char c : s) {
    if (c <= ' ' || c == 0x7f) return {s, false};
  }
  const std::string_view auth = authorityOf(s);
  const std::string host = hostOfAuthority(auth);
  if (host.empty()) return {s, false};
  // A port, when given, is digits only.
  std::string_view afterHost = auth.substr(auth.rfind('@') == std::string_view::npos ? 0 : auth.rfind('@') + 1);
  if (afterHost.starts_with('[')) {
    const auto close = afterHost.find(']');
    if (close == std::string_view::npos) return {s, false};
    afterHost.remove_prefix(close + 1);
  } else if (afterHost.find(':') == afterHost.rfind(':')) {
    afterHost.remove_prefix(std::min(afterHost.find(':'), afterHost.size()));
  } else {
    afterHost = {};
  }
  if (!afterHost.empty()) {
    if (afterHost[0] != ':') return {s, false};
    for (char c : afterHost.substr(1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return {s, false};
    }
  }
  return {s, true};
}

std::string hostForLog(std::string_view host, const Config& cfg) {
  std::string out(host);
  const std::string_view auth = authorityOf(host);
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    const size_t start = static_cast<size_t>(auth.data() - host.data());
    out = std::string(host.substr(0, start)) + std::string(host.substr(start + at + 1));
  }
  return maskConfiguredSecrets(out, cfg);
}

void applyManagerHost(Config& cfg, std::string_view managerHost, std::string_view tunnelHost,
                      std::string_view publicURL, std::vector<std::string>& logs) {
  const auto adopt = [&](std::string& field, std::string_view given, std::string_view name) {
    if (given.empty()) return;
    auto [normalised, ok] = validManagerURL(given);
    if (!ok) {
      logs.push_back(fmt::format("[checkin] ignoring malformed {} {}", name, quote(hostForLog(given, cfg))));
      return;
    }
    if (normalised == field) return;
    logs.push_back(fmt::format("[checkin] {} moved: {} -> {}", name, quote(hostForLog(field, cfg)),
                               quote(hostForLog(normalised, cfg))));
    field = std::move(normalised);
  };
  adopt(cfg.managerHost, managerHost, "manager_host");
  adopt(cfg.tunnelHost, tunnelHost, "tunnel_host");
  if (auto [normalised, ok] = validManagerURL(publicURL); ok && normalised != cfg.publicURL) {
    cfg.publicURL = std::move(normalised);
  }
}

}  // namespace kelto
