// Operations services: plain HTTP serving now; firewall, TLS, updates and two-factor follow.
#include "ops/ops_services.hpp"

#include <cstdio>

#include "base/process.hpp"
#include "core/json_response.hpp"

namespace kelto {
namespace {

// "host:port", "[::1]:port" or ":port".
bool splitHostPort(const std::string& address, std::string& host, int& port) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string p = address.substr(colon + 1);
  if (p.empty() || p.size() > 5) return false;
  port = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  return port <= 65535;
}

void commandNotAvailable(const char* what) {
  std::fprintf(stderr, "%s: not available in this build yet\n", what);
  exitProcess(1);
}

}  // namespace

void startupNetworkAccess() {}

Status serveWebUI(const std::string& address, http::Handler handler) {
  std::string host;
  int port = 0;
  if (!splitHostPort(address, host, port)) return failf("listen tcp {}: missing port in address", address);
  auto listener = http::listenTCP(host, port);
  if (!listener) return fail(listener.error());
  auto server = http::Server::create(std::move(handler));
  return server->serve(std::move(*listener));
}

void installStandaloneGuard() {}

bool standaloneBlockedPath(std::string_view path) {
  return path == "/sync" || path == "/inject" || path == "/restore-history";
}

void remoteAccessCloudEngineLoop() {}
void standaloneAutoUpdateLoop() {}

void handleNetworkAccess(http::ResponseWriter& w, http::Request&) { respondNotAvailable(w, "network access"); }
void handleRemoteAccess(http::ResponseWriter& w, http::Request&) { respondNotAvailable(w, "remote access"); }
void handleUpdate(http::ResponseWriter& w, http::Request&) { respondNotAvailable(w, "update"); }
void handleRestart(http::ResponseWriter& w, http::Request&) { respondNotAvailable(w, "restart"); }

void lockRegisterHTTP(http::ServeMux& mux, const std::function<http::Handler(http::Handler)>& wrap) {
  for (const char* path : {"/lock/status", "/lock/setup", "/lock/verify", "/lock/engage", "/lock/unlock",
                           "/lock/disengage", "/lock/reset"}) {
    mux.handle(path, wrap([](http::ResponseWriter& w, http::Request&) { respondNotAvailable(w, "agent lock"); }));
  }
}

// Two-factor authentication cannot be switched on before its storage exists, so it reads as off.
Result<MfaState> mfaRead() { return MfaState{}; }

void mfaServe(const http::Handler& handler, http::ResponseWriter& w, http::Request& r, const std::string&) {
  handler(w, r);
}

std::string mfaAPIActor(const http::Request&) { return "api:"; }

void runServiceSubcommand(const std::vector<std::string>&) { commandNotAvailable("service"); }
void runSelfUpdate(const std::vector<std::string>&) { commandNotAvailable("selfupdate"); }

}  // namespace kelto
