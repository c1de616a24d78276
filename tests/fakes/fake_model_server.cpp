// The scriptable fake server: routing by pattern and call number, the ways an answer can be
// sent (whole, in timed chunks, stalled, cut off), and the request record.
#include "fakes/fake_model_server.hpp"

#include <algorithm>

#include <openssl/crypto.h>

#include "base/context.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/tls.hpp"

namespace kelto::testing {

using namespace std::chrono_literals;

// Parses the body anew on every call. A discarded value answers false to is_object() and
// is_array(), so a responder can test for those without checking the parse first.
nlohmann::json RecordedRequest::json() const {
  auto parsed = parseJSON(body);
  return parsed ? std::move(*parsed) : nlohmann::json(nlohmann::json::value_t::discarded);
}

Responder sequence(std::vector<ScriptedResponse> responses) {
  // Copies of the responder share this one list, so admit() can copy it for a request without
  // copying the answers. Being const, it can be read by several connection threads without a lock.
  auto list = std::make_shared<const std::vector<ScriptedResponse>>(std::move(responses));
  return [list](const RecordedRequest& req) {
    // Without this check size() - 1 would wrap around and the index would run past the empty list.
    if (list->empty()) return jsonAnswer(500, {{"error", "empty script for " + req.route}});
    // With three answers, calls 0, 1 and 2 get their own and call 5 gets index 2 again.
    return (*list)[std::min(req.call, list->size() - 1)];
  };
}

ScriptedResponse jsonAnswer(int status, const nlohmann::json& body) {
  ScriptedResponse r;
  r.status = status;
  r.header("Content-Type", "application/json");
  r.body = dumpJSON(body);
  return r;
}

bool patternMatches(std::string_view pattern, std::string_view path) {
  if (pattern.ends_with('*')) return path.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == path;
}

namespace {

bool methodMatches(std::string_view pattern, std::string_view method) {
  return pattern == "*" || pattern == method;
}

// Sends an answer that ends in a cut connection: the connection is taken from the server so
// that the bytes on the wire are exactly the scripted ones.
void sendAndDrop(http::ResponseWriter& w, const Context& ctx, const ScriptedResponse& resp) {
  auto hijacked = w.hijack();
  if (!hijacked) return;
  http::Conn& conn = *hijacked->conn;
  if (resp.closeWithoutAnswer) {
    conn.close();
    return;
  }
  bool whole = resp.chunks.empty() && !resp.stall;
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", resp.status, http::statusText(resp.status));
  for (const auto& [k, v] : resp.headers) head += fmt::format("{}: {}\r\n", k, v);
  // The length announced is that of the full body even when the budget cuts it short, so the
  // client can tell that bytes are missing.
  head += whole ? fmt::format("Content-Length: {}\r\n", resp.body.size()) : "Transfer-Encoding: chunked\r\n";
  head += "\r\n";
  if (!conn.writeAll(head)) return;

  // The budget covers body bytes; the head and the chunk framing do not count against it.
  size_t left = resp.dropAfterBytes.value_or(SIZE_MAX);
  // Writes one piece of body, cut at the byte budget; false once the budget is spent.
  auto send = [&](std::string_view data) {
    // An empty piece must not be framed: a chunk of size zero would mark the end of the body.
    if (data.empty()) return left > 0;
    std::string_view part = data.substr(0, std::min(left, data.size()));
    // The chunk header gives the full size even if fewer bytes follow. With 5 bytes of budget
    // left, a 12-byte piece goes out as size "c" and 5 bytes, and the connection closes in the
    // middle of the chunk.
    std::string framed = whole ? std::string(part) : fmt::format("{:x}\r\n{}", data.size(), part);
    if (!whole && part.size() == data.size()) framed += "\r\n";
    if (!conn.writeAll(framed)) return false;
    left -= part.size();
    // Using up the budget exactly also ends the sending: the last chunk is then complete, but the
    // closing zero chunk is not sent.
    return part.size() == data.size() && left > 0;
  };
  bool going = left > 0 && send(resp.body);
  for (const auto& c : resp.chunks) {
    if (!going || !sleepFor(ctx, c.delay)) break;
    going = send(c.data);
  }
  if (going && resp.stall) {
    auto until = resp.stall->duration ? std::chrono::steady_clock::now() + *resp.stall->duration
                                      : std::chrono::steady_clock::time_point::max();
    while (going && std::chrono::steady_clock::now() < until) {
      going = send(resp.stall->keepAlive);
      if (going && ctx.waitDone(resp.stall->every)) break;
    }
  }
  if (going && !whole) (void)conn.writeAll("0\r\n\r\n");  // budget larger than the body: a whole answer
  conn.close();
}

void sendNormally(http::ResponseWriter& w, const Context& ctx, const ScriptedResponse& resp) {
  for (const auto& [k, v] : resp.headers) w.header().add(k, v);
  bool whole = resp.chunks.empty() && !resp.stall;
  if (whole) {
    w.header().set("Content-Length", std::to_string(resp.body.size()));
    w.writeHeader(resp.status);
    (void)w.write(resp.body);  // a client gone away is no failure of the fake
    return;
  }
  w.writeHeader(resp.status);
  // Flushes even when there is no data, so with an empty body the client gets the head before the
  // first chunk's delay.
  auto send = [&](std::string_view data) {
    if (!data.empty() && !w.write(data)) return false;
    return w.flush().has_value();
  };
  if (!send(resp.body)) return;
  for (const auto& c : resp.chunks) {
    if (!sleepFor(ctx, c.delay)) return;
    if (!send(c.data)) return;
  }
  if (resp.stall) {
    auto until = resp.stall->duration ? std::chrono::steady_clock::now() + *resp.stall->duration
                                      : std::chrono::steady_clock::time_point::max();
    while (std::chrono::steady_clock::now() < until) {
      if (!send(resp.stall->keepAlive)) return;
      // The last pause is cut to the time left: with an interval of 50 ms and a duration of 120
      // ms, text goes out at about 0, 50 and 100 ms and the stall ends at 120. The deadline may
      // pass during the send, hence the floor of zero below.
      auto wait = std::min<std::chrono::steady_clock::duration>(resp.stall->every,
                                                                until - std::chrono::steady_clock::now());
      if (ctx.waitDone(std::max<std::chrono::steady_clock::duration>(wait, 0ns))) return;
    }
  }
}

}  // namespace

Result<std::unique_ptr<FakeModelServer>> FakeModelServer::create(FakeServerOptions options) {
  // Binding comes first, so a port in use is reported to the caller before any thread exists.
  auto listener = http::listenTCP(options.host, options.port);
  if (!listener) return failWrap("fake server listen", listener.error());
  std::unique_ptr<FakeModelServer> fake(new FakeModelServer());
  fake->options_ = std::move(options);
  fake->port_ = (*listener)->port();
  // The handler keeps this plain pointer. It stays valid when the unique_ptr is moved to the
  // caller, since the object itself does not move.
  FakeModelServer* self = fake.get();
  http::ServerOptions serverOptions;
  serverOptions.readHeaderTimeout = 30s;
  fake->server_ = http::Server::create(
      [self](http::ResponseWriter& w, http::Request& r) {
        RecordedRequest rec;
        rec.method = r.method;
        rec.path = r.path;
        rec.rawQuery = r.rawQuery;
        rec.target = r.target;
        rec.headers = r.headers;
        rec.at = std::chrono::steady_clock::now();
        auto body = r.readBody(self->options_.maxBodyBytes);
        // If the body cannot be read within the limit, the request is still recorded and answered,
        // with an empty body.
        if (body) rec.body = std::move(*body);
        // The request is recorded before any delay or hold, so a test can wait for its arrival
        // while the answer is still being held back.
        Responder responder = self->admit(rec);
        ScriptedResponse resp = responder(rec);
        const Context& ctx = r.ctx();
        // The wait ends when the context does, and the checks below then send nothing.
        if (resp.holdHead) {
          ctx.waitDone();
        } else if (resp.headDelay > 0ms) {
          (void)sleepFor(ctx, resp.headDelay);  // an early end only means the client left
        }
        if (resp.takeOver && !ctx.done()) {
          if (auto hijacked = w.hijack()) resp.takeOver(std::move(*hijacked));
          // The server does not wait for a connection it handed over, so the process may end
          // while this thread is still on its way out: its OpenSSL thread state goes now, or the
          // leak check at exit sees it.
          OPENSSL_thread_stop();
        } else if (!ctx.done()) {
          if (resp.dropAfterBytes || resp.closeWithoutAnswer) {
            sendAndDrop(w, ctx, resp);
          } else {
            sendNormally(w, ctx, resp);
          }
        }
        self->answered();
      },
      serverOptions);
  std::unique_ptr<http::Listener> served = std::move(*listener);
  if (fake->options_.tls) served = http::tlsListener(fake->options_.tls, std::move(served));
  // Started last, because the thread uses server_, which must be set by then.
  fake->serveThread_ = std::thread([self, l = std::move(served)]() mutable {
    (void)self->server_->serve(std::move(l));  // ends with errServerClosed at stop
  });
  return fake;
}

FakeModelServer::~FakeModelServer() { stop(); }

void FakeModelServer::stop() {
  {
    std::lock_guard lk(mu_);
    // Makes a second call harmless, such as the destructor's after an explicit stop().
    if (stopped_) return;
    stopped_ = true;
  }
  // The lock is released by now: running handlers need it in admit() and answered(), and shutdown
  // would wait for them in vain.
  server_->shutdown(2s);
  if (serveThread_.joinable()) serveThread_.join();
  // A handler that took its connection over is no longer waited for by the server; it still
  // touches this object until it has answered.
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, 10s, [&] { return inFlight_ == 0; });
}

std::string FakeModelServer::baseURL() const {
  return fmt::format("{}://{}:{}", options_.tls ? "https" : "http", options_.host, port_);
}

void FakeModelServer::route(std::string method, std::string pattern, Responder responder) {
  std::lock_guard lk(mu_);
  for (auto& r : routes_) {
    // Method and pattern are compared as text, so "*" and "POST" on the same pattern are two
    // separate routes. A request already admitted keeps its copy of the old responder.
    if (r.method == method && r.pattern == pattern) {
      r.responder = std::move(responder);
      r.calls = 0;
      return;
    }
  }
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(responder), 0});
}

void FakeModelServer::route(std::string method, std::string pattern,
                            std::vector<ScriptedResponse> responses) {
  route(std::move(method), std::move(pattern), sequence(std::move(responses)));
}

void FakeModelServer::fallback(Responder responder) {
  std::lock_guard lk(mu_);
  fallback_ = std::move(responder);
}

void FakeModelServer::intercept(std::string method, std::string pattern, Interceptor interceptor) {
  std::lock_guard lk(mu_);
  for (auto& i : intercepts_) {
    // A replaced interceptor keeps its place in the list, which matters because admit() uses the
    // first one that matches.
    if (i.method == method && i.pattern == pattern) {
      i.interceptor = std::move(interceptor);
      return;
    }
  }
  intercepts_.push_back(Intercept{std::move(method), std::move(pattern), std::move(interceptor)});
}

void FakeModelServer::onRequest(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lk(mu_);
  observer_ = std::move(observer);
}

// Choosing the route, numbering the call and recording the request happen under one lock, so
// concurrent requests get distinct call numbers. The responder is returned as a copy to be run
// after the lock is released.
Responder FakeModelServer::admit(RecordedRequest& req) {
  Responder responder;
  std::function<void(const RecordedRequest&)> observer;
  {
    std::lock_guard lk(mu_);
    Route* best = nullptr;
    for (auto& r : routes_) {
      if (!methodMatches(r.method, req.method) || !patternMatches(r.pattern, req.path)) continue;
      if (best == nullptr || r.pattern.size() > best->pattern.size()) best = &r;
    }
    if (best != nullptr) {
      req.route = best->method + " " + best->pattern;
      req.call = best->calls++;
      responder = best->responder;
    } else if (fallback_) {
      // No route is set and call stays 0, so a sequence used as fallback gives its first answer
      // every time.
      responder = fallback_;
    } else {
      responder = [](const RecordedRequest& r) {
        return jsonAnswer(404, {{"error", fmt::format("no script for {} {}", r.method, r.path)}});
      };
    }
    // Wraps whatever was chosen above, the fallback and the 404 included. One interceptor at most
    // applies to a request; matches do not nest.
    for (const auto& i : intercepts_) {
      if (!methodMatches(i.method, req.method) || !patternMatches(i.pattern, req.path)) continue;
      responder = [interceptor = i.interceptor, next = std::move(responder)](const RecordedRequest& r) {
        return interceptor(r, next);
      };
      break;
    }
    // Comes after the route and call number are filled in, so the stored copy has both.
    if (options_.keepRequests) requests_.push_back(req);
    // Raised under the same lock as the recording, so a test that has seen the request in
    // waitForRequests() cannot find waitIdle() true before it is answered.
    ++inFlight_;
    observer = observer_;
  }
  cv_.notify_all();
  // Called without the lock, so the observer may use the server's own methods, which take it.
  if (observer) observer(req);
  return responder;
}

void FakeModelServer::answered() {
  // Notified under the lock: the waiter in stop() may destroy this object once it has it.
  std::lock_guard lk(mu_);
  --inFlight_;
  cv_.notify_all();
}

std::vector<RecordedRequest> FakeModelServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeModelServer::requests(std::string_view method,
                                                       std::string_view pattern) const {
  std::lock_guard lk(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (methodMatches(method, r.method) && patternMatches(pattern, r.path)) out.push_back(r);
  }
  return out;
}

size_t FakeModelServer::requestCount() const {
  std::lock_guard lk(mu_);
  return requests_.size();
}

bool FakeModelServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // Counts recorded requests, so this needs keepRequests on. Requests that arrived before the call
  // count too.
  return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

bool FakeModelServer::waitForRequests(std::string_view method, std::string_view pattern, size_t n,
                                      std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    return static_cast<size_t>(
               std::count_if(requests_.begin(), requests_.end(), [&](const RecordedRequest& r) {
                 return methodMatches(method, r.method) && patternMatches(pattern, r.path);
               })) >= n;
  });
}

bool FakeModelServer::waitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // Also true when nothing has arrived yet; wait for the request first if one is expected.
  return cv_.wait_for(lk, timeout, [&] { return inFlight_ == 0; });
}

void FakeModelServer::clearRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
  // A scripted sequence starts again from its first answer. Requests still being answered remain
  // counted in inFlight_.
  for (auto& r : routes_) r.calls = 0;
}

}  // namespace kelto::testing
