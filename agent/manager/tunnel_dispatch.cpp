// The tunnel's method table. Route methods build an in-process request for the handler behind
// the agent's own route and capture its answer; the dispatcher's gate stands in for the bearer
// check and the two-factor wrapper those routes have.
#include "manager/tunnel_dispatch.hpp"

#include <array>
#include <exception>
#include <mutex>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/memory_writer.hpp"
#include "base/text.hpp"
#include "core/base_routes.hpp"
#include "core/config.hpp"
#include "core/json_response.hpp"
#include "manager/checkin.hpp"
#include "manager/manager_services.hpp"

namespace kelto {
namespace {

// Written as it stands: peers compare it byte for byte.
constexpr std::string_view kTwoFactorRefusal =
    R"({"error":"2FA required: use the authenticated agent UI or /2fa API","code":"mfa_required"})";
constexpr std::string_view kInternalError = R"({"error":"internal error"})";

std::mutex& tunnelHooksMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
TunnelMethodHooks& tunnelDispatchHooksSlot() {
  static auto* h = new TunnelMethodHooks();
  return *h;
}
TunnelMethodHooks tunnelDispatchCurrentHooks() {
  std::lock_guard lk(tunnelHooksMu());
  return tunnelDispatchHooksSlot();
}

// How a route method's answer travels.
enum class Answer { kJSON, kText };

struct RouteMethod {
  std::string_view method;
  std::string_view path;
  http::Handler TunnelMethodHooks::* hook;  // null: a handler of core or this subsystem
  http::Handler own;
  std::string_view feature;  // named by the 501 of a missing hook
};

TunnelEnvelope response(const TunnelEnvelope& request, int status) {
  return TunnelEnvelope{.type = "response", .id = request.id, .status = status};
}

TunnelEnvelope withBody(TunnelEnvelope e, std::string body, Answer answer) {
  if (body.empty()) return e;
  // A body that is not JSON cannot be embedded; it still reaches the manager, as text.
  if (answer == Answer::kJSON && checkValidJSON(body)) {
    // The line end a JSON answer ends with is no part of the value embedded.
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' ')) body.pop_back();
    e.body = std::move(body);
  } else {
    e.bodyRaw = std::move(body);
  }
  return e;
}

http::Request routeRequest(std::string_view method, std::string_view path, std::string body, bool json,
                           bool authorized) {
  http::Headers h;
  if (json) h.set("Content-Type", "application/json");
  if (authorized) h.set("Authorization", "Bearer " + config()->managerToken);
  return http::inProcessRequest(std::string(method), std::string(path), std::move(body), std::move(h));
}

// Runs the handler to its end; one that throws answers 500.
TunnelEnvelope runRoute(const TunnelEnvelope& request, const http::Handler& handler, http::Request& r,
                        Answer answer) {
  http::MemoryResponseWriter w;
  try {
    handler(w, r);
  } catch (const std::exception& e) {
    KLOG("[tunnel] method {} failed: {}", quote(request.method), e.what());
    return withBody(response(request, 500), std::string(kInternalError), Answer::kJSON);
  } catch (...) {
    KLOG("[tunnel] method {} failed", quote(request.method));
    return withBody(response(request, 500), std::string(kInternalError), Answer::kJSON);
  }
  return withBody(response(request, w.statusOr200()), std::move(w.body()), answer);
}

// The three texts of a Parlowick method's body; one that does not decode leaves them empty.
std::array<std::string, 3> bodyTexts(const std::string& body, std::array<std::string_view, 3> keys) {
  std::array<std::string, 3> out;
  auto parsed = parseJSON(body);
  if (!parsed || !parsed->is_object()) return out;
  std::array<std::string, 3> read;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!readField(*parsed, keys[i], read[i], KeyMatch::kFoldCase)) return out;
  }
  return read;
}

TunnelEnvelope parlowick(const TunnelEnvelope& request, const TunnelMethodHooks& h) {
  const bool queue = request.method == "parlowick-queue";
  // Unset hooks (a build without the connector) answer the same, so the manager needs no retry.
  if (queue && h.parlowickQueue) {
    auto [channel, action, item] = bodyTexts(request.body, {"channel_id", "action", "item_id"});
    h.parlowickQueue(channel, action, item);
  } else if (!queue && h.parlowickAnswer) {
    auto [channel, root, text] = bodyTexts(request.body, {"channel_id", "root_id", "text"});
    h.parlowickAnswer(channel, root, text);
  }
  return withBody(response(request, 200), R"({"status":"ok"})", Answer::kJSON);
}

TunnelEnvelope cliSignIn(const TunnelEnvelope& request,
                         const std::function<TunnelEnvelope(const TunnelEnvelope&)>& handler) {
  if (handler) return handler(request);
  return withBody(response(request, 501),
                  dumpJSON(nlohmann::json{{"error", "coding-CLI sign-in is not available in this build yet"}}),
                  Answer::kJSON);
}

const std::vector<RouteMethod>& routeMethods() {
  static const auto* table = new std::vector<RouteMethod>{
      {"stop", "/stop", nullptr, handleStop, ""},
      {"sync", "/sync", nullptr, handleSync, ""},
      {"chat", "/chat", &TunnelMethodHooks::chat, {}, "chat"},
      {"clear", "/clear", nullptr, handleClear, ""},
      {"inject", "/inject", &TunnelMethodHooks::inject, {}, "inject"},
      {"update", "/update", &TunnelMethodHooks::update, {}, "update"},
      {"compact", "/compact", &TunnelMethodHooks::compact, {}, "compaction"},
      {"restart", "/restart", &TunnelMethodHooks::restart, {}, "restart"},
      {"remote-access", "/remote-access", &TunnelMethodHooks::remoteAccess, {}, "remote access"},
      {"session-prefs", "/session-prefs", nullptr, handleSessionPrefs, ""},
      {"network-access", "/network-access", &TunnelMethodHooks::networkAccess, {}, "network access"},
      {"restore-history", "/restore-history", nullptr, handleRestoreHistory, ""},
  };
  return *table;
}

// Refuses when two-factor authentication is on or its state cannot be read.
bool twoFactorRefuses(const TunnelMethodHooks& h) {
  if (!h.twoFactorOn) return true;
  auto on = h.twoFactorOn();
  return !on || *on;
}

}  // namespace

void setTunnelMethodHooks(TunnelMethodHooks hooks) {
  std::lock_guard lk(tunnelHooksMu());
  tunnelDispatchHooksSlot() = std::move(hooks);
}

void withTunnelTransport(http::Request& r) { r.setContext(withValue(r.ctx(), ctxKeyTunnel, true)); }

bool viaTunnel(const http::Request& r) {
  const bool* mark = r.ctx().value(ctxKeyTunnel);
  return mark != nullptr && *mark;
}

TunnelEnvelope dispatchTunnelMethod(TunnelEnvelope request, TunnelLink link) {
  const std::string& m = request.method;
  if (m == "ping") return withBody(response(request, 200), R"({"pong":true})", Answer::kJSON);
  if (m == "version") {
    http::Request r = routeRequest("GET", "/version", {}, false, false);
    return runRoute(request, handleVersion, r, Answer::kJSON);
  }
  const TunnelMethodHooks h = tunnelDispatchCurrentHooks();
  if (twoFactorRefuses(h)) return withBody(response(request, 403), std::string(kTwoFactorRefusal), Answer::kJSON);

  for (const RouteMethod& rm : routeMethods()) {
    if (rm.method != m) continue;
    http::Handler handler = rm.hook ? h.*rm.hook : rm.own;
    if (!handler) handler = notAvailableHandler(std::string(rm.feature));
    http::Request r = routeRequest("POST", rm.path, std::move(request.body), m != "stop", true);
    // Remote access trusts the mark as a secure transport, which a plain ws tunnel is not.
    if (m == "remote-access" && link == TunnelLink::kTLS) withTunnelTransport(r);
    return runRoute(request, handler, r, m == "chat" ? Answer::kText : Answer::kJSON);
  }
  if (m == "parlowick-queue" || m == "parlowick-answer") return parlowick(request, h);
  if (m == "claude-login") return cliSignIn(request, h.claudeLogin);
  if (m == "gemini-login") return cliSignIn(request, h.geminiLogin);
  if (m == "claude-status") return cliSignIn(request, h.claudeStatus);
  if (m == "gemini-status") return cliSignIn(request, h.geminiStatus);
  TunnelEnvelope out = response(request, 501);
  out.error = fmt::format("method {} not supported by tunnel dispatcher", quote(m));
  return out;
}

}  // namespace kelto
