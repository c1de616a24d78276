// The access wrapper of the manager-facing routes and the base routes /health, /version,
// /clear and /stop.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/http_server.hpp"

namespace kelto {

// What the access wrapper and the base routes need of the subsystems above core; the
// composition root fills it in before serving. Unset members: no path is blocked, no second
// factor is asked, nothing runs, nothing is stopped and nothing is cleared.
struct BaseRouteHooks {
  // Manager-driven paths that standalone mode refuses.
  std::function<bool(std::string_view path)> standaloneBlockedPath;
  // Runs next behind the two-factor gate, or answers the refusal itself.
  std::function<void(const http::Handler& next, http::ResponseWriter& w, http::Request& r)> twoFactorGate;
  // Whether a turn or a live voice session is running.
  std::function<bool()> busy;
  // Pauses and stops the conversation's queued and running work (every conversation's for an
  // empty key); returns how many runs were stopped.
  std::function<int(const std::string& sessionKey)> stop;
  // Empties the conversation's message queue (every queue for an empty key); false on failure.
  std::function<bool(const std::string& sessionKey)> clearQueue;
  // Ends the conversation's turn and work and moves its rows into the history archive (every
  // conversation's for an empty key). Its failures do not change the answer.
  std::function<void(const std::string& sessionKey)> clearConversation;
};
void setBaseRouteHooks(BaseRouteHooks hooks);

// Wraps a handler in an access check; subsystems get requireAuth as the guard of their routes.
using RouteGuard = std::function<http::Handler(http::Handler)>;

// Registers each path, behind the guard, as a route answering 501 "<feature> is not available in
// this build yet": the routes of a subsystem that is not built yet.
void registerNotAvailable(http::ServeMux& mux, const RouteGuard& guard, std::string_view feature,
                          std::initializer_list<std::string_view> paths);

// /health and /version (open), /stop and /clear (behind the guard).
void registerBaseRoutes(http::ServeMux& mux, const RouteGuard& guard);

// Standalone refusal of manager-driven paths, then the manager bearer token, then the
// two-factor gate (skipped for "/2fa").
http::Handler requireAuth(http::Handler next);

void handleHealth(http::ResponseWriter& w, http::Request& r);
void handleVersion(http::ResponseWriter& w, http::Request& r);
void handleClear(http::ResponseWriter& w, http::Request& r);
void handleStop(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
