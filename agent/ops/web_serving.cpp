// Serving the agent's one handler on its listener set: plain HTTP, or HTTPS (HTTP/2 or HTTP/1.1 as
// the client's ALPN picks) with plain requests on the same port (and on port 80) redirected.
#include <arpa/inet.h>
#include <condition_variable>
#include <mutex>
#include <netdb.h>
#include <pthread.h>
#include <thread>

#include <fmt/ranges.h>

#include "base/log.hpp"
#include "base/tls.hpp"
#include "core/config.hpp"
#include "ops/listeners.hpp"
#include "ops/ops_services.hpp"
#include "ops/serving/sniff_listener.hpp"
#include "ops/web_tls.hpp"

namespace kelto {

namespace {

// How long running handlers get to finish once the service stops.
constexpr std::chrono::seconds kServeStopGrace{2};

// Accepts bare numeric text alone: inet_pton refuses host names and bracketed IPv6, so serveWebUI
// strips brackets before asking.
bool isIP(const std::string& s) {
  in_addr a4;
  in6_addr a6;
  return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

// One address for a host name, as the legacy bind address.
Result<std::string> resolveHost(const std::string& host) {
  // AF_UNSPEC lets the lookup answer with IPv4 or IPv6. The first entry of the list is used and
  // the rest are dropped, so a name with several addresses binds to one of them.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return failf("lookup {}: {}", host, rc == EAI_NONAME ? "no such host" : gai_strerror(rc));
  }
  char buf[INET6_ADDRSTRLEN] = {};
  const void* addr =
      res->ai_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr);
  inet_ntop(res->ai_family, addr, buf, sizeof buf);
  ::freeaddrinfo(res);
  return std::string(buf);
}

// Runs server->serve(listener) on a thread of its own.
std::thread serveOn(std::shared_ptr<http::Server> server, std::unique_ptr<http::Listener> listener,
                    std::function<void(Status)> ended, const char* name) {
  // The lambda is mutable because the listener is moved out of its capture into serve(). An empty
  // ended callback is skipped, which is how the redirect server runs without reporting its result.
  std::thread t([server = std::move(server), l = std::move(listener), ended = std::move(ended)]() mutable {
    Status st = server->serve(std::move(l));
    if (ended) ended(std::move(st));
  });
  // Linux limits a thread name to 15 characters; a longer one would be refused, and the result is
  // not checked here.
  pthread_setname_np(t.native_handle(), name);
  return t;
}

}  // namespace

// Blocks until the service stops or the main server ends. The bind address is settled first, so a
// failed lookup returns before there is a listener or thread to clean up.
Status serveWebUI(const Context& ctx, const std::string& /*address*/, http::Handler handler) {
  auto cfg = config();
  std::string legacy = cfg->bindAddr;
  if (legacy.size() >= 2 && legacy.front() == '[' && legacy.back() == ']')
    legacy = legacy.substr(1, legacy.size() - 2);
  if (!cfg->listenInterfaces && !legacy.empty() && !isIP(legacy)) {
    auto ip = resolveHost(legacy);
    if (!ip) return failWrap("bind_addr", ip.error());
    legacy = *ip;
  }

  std::shared_ptr<http::Server> redirects = http::Server::create(redirectToHTTPS);
  std::shared_ptr<http::Server> server = http::Server::create(std::move(handler));
  AgentListenersOptions opt;
  opt.port = cfg->port;
  opt.legacy = legacy;
  opt.selected = cfg->listenInterfaces;
  opt.tls = cfg->webuiTLS;
  opt.redirect = redirectToHTTPS;  // port-80 listeners, with TLS on
  opt.enumerate = agentInterfaces;
  auto set = AgentListeners::create(std::move(opt));
  // The set is not yet published and no thread runs, so closing it is the whole cleanup on this
  // path; later failures go through finish().
  if (Status st = set->reconcile(cfg->listenInterfaces, false); !st) {
    set->close();
    return st;
  }
  publishListeners(set);
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<http::Server>> servers{redirects, server};
  // Must run before a return once the set is published: destroying a joinable std::thread ends the
  // process. The joins come last because they wait for serve() to return, which closing the
  // listeners and shutting the servers down brings about.
  auto finish = [&] {
    unpublishListeners(set);
    set->close();
    for (auto& s : servers) s->shutdown(kServeStopGrace);
    for (auto& t : threads) t.join();
  };
  set->watch();

  if (cfg->standalone && cfg->webuiEnabled && !cfg->webuiUser.empty() && !cfg->webuiPassword.empty()) {
    KLOG("[network] web UI listening: {}", fmt::join(listenerURLs(), "  "));
  }

  std::unique_ptr<http::Listener> main;
  if (!cfg->webuiTLS) {
    main = set->serving();
  } else {
    TLSCertPaths paths = tlsCertPaths();
    if (!paths.configured) {
      if (auto made = ensureSelfSignedCert(false); !made) {
        finish();
        return failWrap("self-signed certificate", made.error());
      }
    }
    auto tls = http::loadTLSServerConfig(paths.cert, paths.key, {.offerHTTP2 = true});
    if (!tls) {
      finish();
      return failWrap(fmt::format("load TLS certificate ({})", paths.cert), tls.error());
    }
    // Connections being classified count towards the HTTPS server's cap.
    auto sniff = newSniffListener(set->serving(), server->admission());
    // From here one port feeds two servers: the plain half goes to the redirect server on its own
    // thread, the TLS half is wrapped and becomes the main listener.
    if (!sniff) {
      finish();
      return fail(sniff.error());
    }
    threads.push_back(serveOn(redirects, std::move(sniff->plain), {}, "http-redirect"));
    main = http::tlsListener(*tls, std::move(sniff->tls));
    KLOG("[tls] HTTPS on selected interfaces ({}); plain http on the same port redirects",
         paths.configured ? paths.cert : "self-signed");
  }

  struct Serving {
    std::mutex mu;
    std::condition_variable_any cv;
    bool ended = false;
    Status result;
  };
  auto serving = std::make_shared<Serving>();
  threads.push_back(serveOn(
      server, std::move(main),
      [serving](Status st) {
        // The result is stored before the flag under the same lock, so a waiter that sees ended
        // also sees the final result.
        std::lock_guard lk(serving->mu);
        serving->result = std::move(st);
        serving->ended = true;
        serving->cv.notify_all();
      },
      "http-serve"));
  {
    // This block releases the lock before finish() joins the serving thread. Holding it longer
    // would deadlock, as that thread's callback needs the same mutex to report its end.
    std::unique_lock lk(serving->mu);
    // False when ctx ended first: the service is stopping.
    (void)waitUntil(serving->cv, lk, ctx, [&] { return serving->ended; });
  }
  finish();
  // A stop requested through ctx counts as success, whatever serve() returned while being shut
  // down.
  if (ctx.done()) return {};
  return serving->result;
}

}  // namespace kelto
