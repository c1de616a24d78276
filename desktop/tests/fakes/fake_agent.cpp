// base's HTTP server behind a listener that looks at the first byte: a TLS handshake record is
// served over TLS, anything else as plain HTTP.
#include "fakes/fake_agent.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <optional>
#include <thread>

#include "base/http_server.hpp"
#include "base/tls.hpp"

namespace keltomac::testing {

namespace {

// Connections are sorted on threads of their own, so a client that connects ahead and sends
// nothing yet (browsers do) holds up no other connection.
class SniffingListener : public kelto::http::Listener {
 public:
  // Runs two stages: one acceptor thread takes connections from inner, and a short-lived thread
  // for each decides on TLS and puts it in the queue that accept() reads. The members are
  // initialized in declaration order, so inner_ is already set when port_ and addr_ are read from
  // it.
  SniffingListener(std::unique_ptr<kelto::http::Listener> inner,
                   std::shared_ptr<const kelto::http::TLSServerConfig> tls, FakeAgent::Serve serve)
      : q_(std::make_shared<Queue>()), inner_(std::move(inner)), port_(inner_->port()), addr_(inner_->addr()) {
    // The lambda holds the queue by shared ownership but inner as a raw pointer, which stays valid
    // because the destructor joins this thread before inner_ is destroyed.
    acceptor_ = std::thread([q = q_, inner = inner_.get(), tls, serve] {
      for (;;) {
        auto conn = inner->accept();
        if (!conn) break;
        // Detached, so it may outlive the listener; it therefore owns all it uses and never refers
        // to the listener itself.
        std::thread([q, tls, serve, c = std::shared_ptr<kelto::http::Conn>(std::move(*conn))]() mutable {
          std::unique_ptr<kelto::http::Conn> owned(new ConnRef(c));
          bool isTLS = serve == FakeAgent::Serve::kTLS;
          if (serve == FakeAgent::Serve::kBoth) {
            pollfd p{c->fd(), POLLIN, 0};
            char first = 0;
            // Waits up to 5 seconds for the first byte. MSG_PEEK leaves it in the socket, so the
            // TLS handshake or the HTTP parser still reads it. 0x16 is a TLS handshake record,
            // while the G of "GET" is 0x47 and means plain HTTP. A client that stays silent or
            // hangs up counts as plain.
            isTLS = ::poll(&p, 1, 5000) == 1 && ::recv(c->fd(), &first, 1, MSG_PEEK) == 1 && first == 0x16;
          }
          if (isTLS) owned = kelto::http::tlsServerConn(tls, std::move(owned));
          std::lock_guard lock(q->mu);
          // The listener closed while this connection was being sorted, so it is dropped instead
          // of queued.
          if (q->closed) return;
          q->ready.push_back(std::move(owned));
          q->cv.notify_all();
        }).detach();
      }
      // Reached when inner stops accepting for whatever reason; marking the queue closed wakes a
      // server that waits in accept().
      std::lock_guard lock(q->mu);
      q->closed = true;
      q->cv.notify_all();
    });
  }
  ~SniffingListener() override {
    // Must come before the join: closing inner is what gets the acceptor out of its blocking
    // accept.
    close();
    if (acceptor_.joinable()) acceptor_.join();
  }
  kelto::Result<std::unique_ptr<kelto::http::Conn>> accept() override {
    std::unique_lock lock(q_->mu);
    q_->cv.wait(lock, [&] { return q_->closed || !q_->ready.empty(); });
    // Connections queued before the close are still handed out; the error comes once none is left.
    if (q_->ready.empty()) return std::unexpected(kelto::Error("listener closed"));
    auto c = std::move(q_->ready.front());
    q_->ready.pop_front();
    return c;
  }
  void close() override {
    inner_->close();
    std::lock_guard lock(q_->mu);
    q_->closed = true;
    q_->cv.notify_all();
  }
  std::string addr() const override { return addr_; }
  int port() const override { return port_; }

 private:
  // A connection shared between its sorting thread and the server.
  class ConnRef : public kelto::http::Conn {
   public:
    explicit ConnRef(std::shared_ptr<kelto::http::Conn> c) : c_(std::move(c)) {}
    kelto::Result<size_t> read(std::span<char> buf) override { return c_->read(buf); }
    kelto::Status writeAll(std::string_view data) override { return c_->writeAll(data); }
    void closeWrite() override { c_->closeWrite(); }
    void close() override { c_->close(); }
    void setReadTimeout(std::chrono::milliseconds t) override { c_->setReadTimeout(t); }
    void setWriteTimeout(std::chrono::milliseconds t) override { c_->setWriteTimeout(t); }
    int fd() const override { return c_->fd(); }
    std::string remoteAddr() const override { return c_->remoteAddr(); }
    std::string localAddr() const override { return c_->localAddr(); }
    // This object carries the raw socket bytes; for TLS it is the transport beneath the connection
    // that tlsServerConn returns.
    bool isTLS() const override { return false; }

   private:
    std::shared_ptr<kelto::http::Conn> c_;
  };
  // Shared by the acceptor, the sorting threads and accept(). mu guards ready and closed, and each
  // change to them is followed by a notify.
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::unique_ptr<kelto::http::Conn>> ready;
    bool closed = false;
  };
  std::shared_ptr<Queue> q_;
  std::unique_ptr<kelto::http::Listener> inner_;
  int port_;
  std::string addr_;
  std::thread acceptor_;
};

// The page reports on the browser that loaded it: its script posts the user agent, the native
// download flag and its address to /report, where reports() makes them available to the test.
constexpr const char* kPage = R"(<!doctype html><html><head><title>Fake agent</title></head>
<body style="font-family:sans-serif;padding:40px"><h1>Fake agent page</h1><p id="where"></p>
<script>
document.getElementById('where').textContent = location.href;
fetch('/report', {method: 'POST', headers: {'Content-Type': 'application/json'},
  body: JSON.stringify({userAgent: navigator.userAgent, nativeDownloads: window.KeltoNativeDownloads === true,
                        href: location.href})});
</script></body></html>)";

}  // namespace

// What the test's thread and the server's request handlers share. mu guards the fields from health
// to routes; server and thread are used only by the constructor and stop().
struct FakeAgent::State {
  mutable std::mutex mu;
  Health health = Health::kJSON;
  std::string body = R"({"ok":true})";
  std::string redirectTo;
  std::vector<nlohmann::json> reports;
  std::vector<Logged> requests;
  std::map<std::string, std::deque<Answer>> routes;
  std::unique_ptr<kelto::http::Server> server;
  std::thread thread;
};

FakeAgent::FakeAgent(std::string host, Serve serve, std::string certPath, std::string keyPath)
    : state_(std::make_shared<State>()), host_(std::move(host)) {
  // Port 0 lets the system pick a free one, read back into port_ below, so agents in parallel
  // tests do not collide.
  auto listener = kelto::http::listenTCP(host_, 0);
  if (!listener) std::abort();  // the test cannot go on without its agent
  port_ = (*listener)->port();
  std::shared_ptr<const kelto::http::TLSServerConfig> tls;
  if (serve != Serve::kPlain) {
    auto cfg = kelto::http::loadTLSServerConfig(certPath, keyPath);
    if (!cfg) std::abort();
    tls = *cfg;
  }
  // State owns the server and the server keeps the handler, so a shared_ptr in the handler would
  // form a cycle and State would never be freed.
  std::weak_ptr<State> weak = state_;
  auto handler = [weak](kelto::http::ResponseWriter& w, kelto::http::Request& r) {
    auto s = weak.lock();
    if (!s) return;
    Health health;
    std::string body, redirect;
    std::optional<Answer> scripted;
    // The time is that of arrival, taken before the body is read or the answer held back.
    Logged logged{r.method, r.path, r.tls, std::chrono::steady_clock::now(), "", "", "", "", {}};
    {
      std::lock_guard lock(s->mu);
      // Copied out under the lock, so a request that hangs or is held does not block setHealth()
      // or the other requests.
      health = s->health;
      body = s->body;
      redirect = s->redirectTo;
      if (auto it = s->routes.find(r.path); it != s->routes.end() && !it->second.empty()) {
        scripted = it->second.front();
        // The last answer stays and repeats. With {A, B} the first request gets A and removes it,
        // the second gets B, and so does every later one.
        if (it->second.size() > 1) it->second.pop_front();
      } else {
        // A request without a scripted answer is logged at once with method, path, TLS and time;
        // its cookie, body and headers stay empty.
        s->requests.push_back(logged);
      }
    }
    if (scripted) {
      // Logged once its body is in, so a test never sees half a request.
      auto received = r.readBody(1 << 20);
      logged.cookie = r.headers.get("Cookie");
      logged.contentType = r.headers.get("Content-Type");
      logged.userAgent = r.headers.get("User-Agent");
      logged.body = received ? *received : "";
      for (const auto& [name, value] : r.headers.fields()) {
        // Names are lowered so a test can look up "content-type" however the client wrote it. A
        // header sent twice keeps its last value.
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        logged.headers[lower] = value;
      }
      {
        std::lock_guard lock(s->mu);
        s->requests.push_back(std::move(logged));
      }
      // The request is already logged, so a test can see it while its answer is held back. If the
      // wait reports the request as done, nothing is written.
      if (scripted->hold.count() > 0 && r.ctx().waitDone(scripted->hold)) return;
      for (const auto& [name, value] : scripted->headers) w.header().add(name, value);
      w.writeHeader(scripted->status);
      (void)w.write(scripted->body);  // a client that left needs nothing more
      return;
    }
    if (r.path == "/health") {
      // Over TLS health is JSON whatever was set, so a redirect to the same agent ends. With
      // kRedirect and base(true) as target, http /health answers 302 to https /health, which
      // answers with the body.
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
          // Holds the request for up to 30 seconds, less if it ends sooner, and then returns
          // without writing an answer.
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
      // Added on this side, so a report also says how it reached the agent.
      j["tls"] = r.tls;
      std::lock_guard lock(s->mu);
      s->reports.push_back(std::move(j));
      w.writeHeader(204);
      return;
    }
    // Has to come before the /ui test below, which this path matches as well and which would
    // answer with the page.
    if (r.path == "/ui/api/browser-bridge/poll") {
      // Held as the agent holds an idle poll: answered at once, the bridge would poll again at
      // once, a busy loop for the whole scenario.
      if (r.ctx().waitDone(std::chrono::seconds(25))) return;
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
  // The thread uses a raw server pointer; stop() joins it before State, which owns the server, can
  // go away.
  state_->thread = std::thread([server = state_->server.get(), l = std::move(l)]() mutable {
    (void)server->serve(std::move(l));  // ends at stop
  });
}

FakeAgent::~FakeAgent() { stop(); }

// One port serves both schemes under kBoth, so the two addresses differ only in their prefix.
std::string FakeAgent::base(bool tls) const {
  return std::string(tls ? "https://" : "http://") + host_ + ":" + std::to_string(port_);
}

void FakeAgent::setHealth(Health h, std::string jsonBody, std::string redirectTo) {
  std::lock_guard lock(state_->mu);
  state_->health = h;
  // An empty body keeps the one set before, so a test can change the mode alone. The redirect
  // target is always replaced, by an empty one too.
  if (!jsonBody.empty()) state_->body = std::move(jsonBody);
  state_->redirectTo = std::move(redirectTo);
}

void FakeAgent::setRoute(std::string path, Answer answer) { setRoute(std::move(path), std::vector<Answer>{std::move(answer)}); }

void FakeAgent::setRoute(std::string path, std::vector<Answer> answers) {
  std::lock_guard lock(state_->mu);
  // Replaces what was left of an earlier script for the path. An empty list gives the path back to
  // the built-in answers, since the handler skips empty queues.
  state_->routes[std::move(path)] = std::deque<Answer>(answers.begin(), answers.end());
}

// The shutdown makes serve() return, which the join then waits for; in the other order it would
// wait forever. A test may call this early to make the agent disappear, and the destructor's call
// then finds no thread to join.
void FakeAgent::stop() {
  if (state_->server) state_->server->shutdown(std::chrono::milliseconds(500));
  if (state_->thread.joinable()) state_->thread.join();
}

std::vector<nlohmann::json> FakeAgent::reports() const {
  // Returns a copy made under the lock, so the test can go through it while requests keep coming
  // in.
  std::lock_guard lock(state_->mu);
  return state_->reports;
}

std::vector<FakeAgent::Logged> FakeAgent::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

struct HandshakeCloser::State {
  mutable std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> connections;
  std::unique_ptr<kelto::http::Listener> listener;
  std::thread thread;
};

HandshakeCloser::HandshakeCloser(std::string host) : state_(std::make_shared<State>()) {
  auto listener = kelto::http::listenTCP(host, 0);
  if (!listener) std::abort();  // the test cannot go on without it
  port_ = (*listener)->port();
  state_->listener = std::move(*listener);
  // One connection is handled at a time, and a silent client holds up the next for as long as the
  // read timeout of 2 seconds. The raw pointer holds because the destructor joins before State is
  // released.
  state_->thread = std::thread([s = state_.get()] {
    for (;;) {
      auto conn = s->listener->accept();
      if (!conn) return;
      {
        std::lock_guard lock(s->mu);
        // Noted before the read, so an attempt counts even when the client sends nothing.
        s->connections.push_back(std::chrono::steady_clock::now());
      }
      (*conn)->setReadTimeout(std::chrono::seconds(2));
      char hello[512];
      (void)(*conn)->read(hello);  // whatever arrives, the answer is a closed connection
      (*conn)->close();
    }
  });
}

HandshakeCloser::~HandshakeCloser() {
  // Closing the listener makes accept fail and ends the loop; joining first would never return.
  state_->listener->close();
  if (state_->thread.joinable()) state_->thread.join();
}

std::vector<std::chrono::steady_clock::time_point> HandshakeCloser::connections() const {
  std::lock_guard lock(state_->mu);
  return state_->connections;
}

}  // namespace keltomac::testing
