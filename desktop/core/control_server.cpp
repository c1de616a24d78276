// base's HTTP server on its own threads; each handler waits for the main loop's reply, or for
// the server to end the request.
#include "desktop/core/control_server.hpp"

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "desktop/core/app_log.hpp"
#include "base/http_server.hpp"

namespace keltomac {

struct ControlServer::Impl {
  std::mutex mu;
  ControlServer* owner = nullptr;  // cleared on destruction; read on the main loop only
  std::unique_ptr<kelto::http::Server> server;
  std::thread serveThread;
  bool listening = false;
};

namespace {

struct Pending {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  int status = 0;
  nlohmann::json body;
};

struct Hop {
  std::weak_ptr<ControlServer::Impl> impl;
  std::string method, path, body;
  ControlHeaders headers;
  std::shared_ptr<Pending> pending;
};

void finish(const std::shared_ptr<Pending>& p, int status, nlohmann::json body) {
  std::lock_guard lock(p->mu);
  if (p->done) return;
  p->done = true;
  p->status = status;
  p->body = std::move(body);
  p->cv.notify_all();
}

gboolean runHop(gpointer data) {
  std::unique_ptr<Hop> hop(static_cast<Hop*>(data));
  auto impl = hop->impl.lock();
  ControlServer* owner = impl ? impl->owner : nullptr;
  auto pending = hop->pending;
  if (owner == nullptr) {
    finish(pending, 503, {{"error", "App is closing"}});
    return G_SOURCE_REMOVE;
  }
  owner->perform(hop->method, hop->path, hop->body, hop->headers,
                 [pending](int status, nlohmann::json body) { finish(pending, status, std::move(body)); });
  return G_SOURCE_REMOVE;
}

}  // namespace

ControlServer::ControlServer(int port) : port_(port), impl_(std::make_shared<Impl>()) { impl_->owner = this; }

ControlServer::~ControlServer() {
  impl_->owner = nullptr;
  cancel();
}

bool ControlServer::listening() const {
  std::lock_guard lock(impl_->mu);
  return impl_->listening;
}

void ControlServer::start(std::function<void()> ready) {
  auto listener = kelto::http::listenTCP("127.0.0.1", port_);
  if (!listener) {
    logLine(fmt::format("[control] cannot listen on {}: {}", port_, listener.error().text()));
    return;
  }
  std::weak_ptr<Impl> weak = impl_;
  auto handler = [weak](kelto::http::ResponseWriter& w, kelto::http::Request& r) {
    auto hop = std::make_unique<Hop>();
    hop->impl = weak;
    hop->method = r.method;
    hop->path = r.target;
    auto body = r.readBody(4 << 20);
    hop->body = body ? *body : "";
    for (const auto& [k, v] : r.headers.fields()) hop->headers.emplace(k, v);
    auto pending = std::make_shared<Pending>();
    hop->pending = pending;
    g_main_context_invoke(nullptr, runHop, hop.release());
    {
      std::unique_lock lock(pending->mu);
      pending->cv.wait(lock, r.ctx().stopToken(), [&] { return pending->done; });
      if (!pending->done) {
        pending->done = true;
        pending->status = 503;
        pending->body = {{"error", "App is closing"}};
      }
    }
    w.header().set("Content-Type", "application/json");
    w.writeHeader(pending->status);
    (void)w.write(pending->body.dump());  // a client that went away needs no answer
  };
  kelto::http::ServerOptions opts;
  opts.maxConnections = 64;
  {
    std::lock_guard lock(impl_->mu);
    impl_->server = kelto::http::Server::create(handler, opts);
    impl_->listening = true;
    impl_->serveThread = std::thread([server = impl_->server.get(), l = std::move(*listener)]() mutable {
      (void)server->serve(std::move(l));  // ends with "server closed" at cancel
    });
  }
  logLine(fmt::format("[control] browser control API on http://127.0.0.1:{}", port_));
  if (ready) ready();
}

void ControlServer::cancel() {
  std::unique_ptr<kelto::http::Server> server;
  std::thread t;
  {
    std::lock_guard lock(impl_->mu);
    server = std::move(impl_->server);
    t = std::move(impl_->serveThread);
    impl_->listening = false;
  }
  if (server) server->shutdown(std::chrono::milliseconds(500));
  if (t.joinable()) t.join();
}

void ControlServer::perform(const std::string& method, const std::string& path, const std::string& body,
                            const ControlHeaders& headers, ControlReply reply) {
  if (forwardRequest) {
    forwardRequest(method, path, body, headers, std::move(reply));
    return;
  }
  auto started = std::chrono::steady_clock::now();
  int status = 501;
  reply(status, {{"error", std::string(kBrowserUnavailable)}});
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  logLine(fmt::format("[control] {} {} {} {}ms", method, path, status, ms));
}

}  // namespace keltomac
