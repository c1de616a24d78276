// Operations services: plain HTTP serving now; firewall, TLS, updates and two-factor follow.
#include "ops/ops_services.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <pthread.h>
#include <thread>

#include "base/process.hpp"
#include "core/config.hpp"
#include "core/json_response.hpp"
#include "ops/listeners.hpp"

namespace kelto {

namespace {

// How long running handlers get to finish once the service stops.
constexpr std::chrono::seconds kServeStopGrace{2};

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

void startupNetworkAccess(const Context&) {}

Status serveWebUI(const Context& ctx, const std::string& address, http::Handler handler) {
  std::string host;
  int port = 0;
  if (!splitHostPort(address, host, port)) return failf("listen tcp {}: missing port in address", address);
  auto cfg = config();
  AgentListenersOptions opt;
  opt.port = port;
  opt.legacy = host;
  opt.selected = cfg->listenInterfaces;
  auto set = AgentListeners::create(std::move(opt));
  TRY(set->reconcile(cfg->listenInterfaces, false));
  publishListeners(set);
  set->watch();
  std::shared_ptr<http::Server> server = http::Server::create(std::move(handler));

  struct Serving {
    std::mutex mu;
    std::condition_variable_any cv;
    bool ended = false;
    Status result;
  };
  auto serving = std::make_shared<Serving>();
  std::thread t([server, serving, l = set->serving()]() mutable {
    Status st = server->serve(std::move(l));
    std::lock_guard lk(serving->mu);
    serving->result = std::move(st);
    serving->ended = true;
    serving->cv.notify_all();
  });
  pthread_setname_np(t.native_handle(), "http-serve");
  {
    std::unique_lock lk(serving->mu);
    // False when ctx ended first: the service is stopping.
    (void)waitUntil(serving->cv, lk, ctx, [&] { return serving->ended; });
  }
  if (ctx.done()) server->shutdown(kServeStopGrace);
  t.join();
  unpublishListeners(set);
  set->close();
  if (ctx.done()) return {};
  return serving->result;
}

void installStandaloneGuard() {}

bool standaloneBlockedPath(std::string_view path) {
  return path == "/sync" || path == "/inject" || path == "/restore-history";
}

void remoteAccessCloudEngineLoop(const Context&) {}
void standaloneAutoUpdateLoop(const Context&) {}

void handleNetworkAccess(http::ResponseWriter& w, http::Request&) {
  respondNotAvailable(w, "network access");
}
void handleRemoteAccess(http::ResponseWriter& w, http::Request&) { respondNotAvailable(w, "remote access"); }
void handleUpdate(http::ResponseWriter& w, http::Request&) { respondNotAvailable(w, "update"); }
void handleRestart(http::ResponseWriter& w, http::Request&) { respondNotAvailable(w, "restart"); }

void runServiceSubcommand(const std::vector<std::string>&) { commandNotAvailable("service"); }
void runSelfUpdate(const std::vector<std::string>&) { commandNotAvailable("selfupdate"); }

void registerOpsRoutes(http::ServeMux& mux, const RouteGuard& guard) {
  mux.handle("/network-access", guard(handleNetworkAccess));
  mux.handle("/remote-access", guard(handleRemoteAccess));
  mux.handle("/update", guard(handleUpdate));
  mux.handle("/restart", guard(handleRestart));
  lockRegisterHTTP(mux, guard);
}

void registerOpsWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap) {
  mux.handle("/ui/api/listeners", wrap(uiHandleListeners));
  registerNotAvailable(mux, wrap, "network settings",
                       {"/ui/api/network-access", "/ui/api/firewall", "/ui/api/tls"});
}

}  // namespace kelto
