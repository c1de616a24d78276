// base's HTTP server behind a listener that looks at the first byte: a TLS handshake record is
// served over TLS, anything else as plain HTTP.
#include "fakes/fake_agent.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "base/http_server.hpp"
#include "base/tls.hpp"

namespace keltomac::testing {

namespace {

class SniffingListener : public kelto::http::Listener {
 public:
  SniffingListener(std::unique_ptr<kelto::http::Listener> inner,
                   std::shared_ptr<const kelto::http::TLSServerConfig> tls, FakeAgent::Serve serve)
      : inner_(std::move(inner)), tls_(std::move(tls)), serve_(serve) {}
  kelto::Result<std::unique_ptr<kelto::http::Conn>> accept() override {
    auto conn = inner_->accept();
    if (!conn || serve_ == FakeAgent::Serve::kPlain) return conn;
    if (serve_ == FakeAgent::Serve::kTLS) return kelto::http::tlsServerConn(tls_, std::move(*conn));
    pollfd p{(*conn)->fd(), POLLIN, 0};
    char first = 0;
    if (::poll(&p, 1, 5000) == 1 && ::recv((*conn)->fd(), &first, 1, MSG_PEEK) == 1 && first == 0x16) {
      return kelto::http::tlsServerConn(tls_, std::move(*conn));
    }
    return conn;
  }
  void close() override { inner_->close(); }
  std::string addr() const override { return inner_->addr(); }
  int port() const override { return inner_->port(); }

 private:
  std::unique_ptr<kelto::http::Listener> inner_;
  std::shared_ptr<const kelto::http::TLSServerConfig> tls_;
  FakeAgent::Serve serve_;
};

constexpr const char* kPage = R"(<!doctype html><html><head><title>Fake agent</title></head>
<body style="font-family:sans-serif;padding:40px"><h1>Fake agent page</h1><p id="where"></p>
<script>
document.getElementById('where').textContent = location.href;
fetch('/report', {method: 'POST', headers: {'Content-Type': 'application/json'},
  body: JSON.stringify({userAgent: navigator.userAgent, nativeDownloads: window.KeltoNativeDownloads === true,
                        href: location.href})});
</script></body></html>)";

}  // namespace

struct FakeAgent::State {
  mutable std::mutex mu;
  Health health = Health::kJSON;
  std::string body = R"({"ok":true})";
  std::string redirectTo;
  std::vector<nlohmann::json> reports;
  std::vector<Logged> requests;
  std::unique_ptr<kelto::http::Server> server;
  std::thread thread;
};

FakeAgent::FakeAgent(std::string host, Serve serve, std::string certPath, std::string keyPath)
    : state_(std::make_shared<State>()), host_(std::move(host)) {
  auto listener = kelto::http::listenTCP(host_, 0);
  if (!listener) std::abort();  // the test cannot go on without its agent
  port_ = (*listener)->port();
  std::shared_ptr<const kelto::http::TLSServerConfig> tls;
  if (serve != Serve::kPlain) {
    auto cfg = kelto::http::loadTLSServerConfig(certPath, keyPath);
    if (!cfg) std::abort();
    tls = *cfg;
  }
  std::weak_ptr<State> weak = state_;
  auto handler = [weak](kelto::http::ResponseWriter& w, kelto::http::Request& r) {
    auto s = weak.lock();
    if (!s) return;
    Health health;
    std::string body, redirect;
    {
      std::lock_guard lock(s->mu);
      s->requests.push_back({r.method, r.path, r.tls});
      health = s->health;
      body = s->body;
      redirect = s->redirectTo;
    }
    if (r.path == "/health") {
      if (r.tls) health = Health::kJSON;
      switch (health) {
        case Health::kJSON:
          w.header().set("Content-Type", "application/json");
          (void)w.write(body);
          return;
        case Health::kNotFound:
          w.writeHeader(404);
          return;
        case Health::kHang:
          r.ctx().waitDone(std::chrono::seconds(30));
          return;
        case Health::kRedirect:
          w.header().set("Location", redirect + "/health");
          w.writeHeader(302);
          return;
      }
    }
    if (r.path == "/report" && r.method == "POST") {
      auto text = r.readBody(1 << 16);
      auto j = nlohmann::json::parse(text ? *text : "", nullptr, false);
      j["tls"] = r.tls;
      std::lock_guard lock(s->mu);
      s->reports.push_back(std::move(j));
      w.writeHeader(204);
      return;
    }
    if (r.path.starts_with("/ui")) {
      w.header().set("Content-Type", "text/html; charset=utf-8");
      (void)w.write(kPage);
      return;
    }
    w.writeHeader(404);
  };
  state_->server = kelto::http::Server::create(handler);
  std::unique_ptr<kelto::http::Listener> l = std::make_unique<SniffingListener>(std::move(*listener), tls, serve);
  state_->thread = std::thread([server = state_->server.get(), l = std::move(l)]() mutable {
    (void)server->serve(std::move(l));  // ends at stop
  });
}

FakeAgent::~FakeAgent() { stop(); }

std::string FakeAgent::base(bool tls) const {
  return std::string(tls ? "https://" : "http://") + host_ + ":" + std::to_string(port_);
}

void FakeAgent::setHealth(Health h, std::string jsonBody, std::string redirectTo) {
  std::lock_guard lock(state_->mu);
  state_->health = h;
  if (!jsonBody.empty()) state_->body = std::move(jsonBody);
  state_->redirectTo = std::move(redirectTo);
}

void FakeAgent::stop() {
  if (state_->server) state_->server->shutdown(std::chrono::milliseconds(500));
  if (state_->thread.joinable()) state_->thread.join();
}

std::vector<nlohmann::json> FakeAgent::reports() const {
  std::lock_guard lock(state_->mu);
  return state_->reports;
}

std::vector<FakeAgent::Logged> FakeAgent::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

}  // namespace keltomac::testing
