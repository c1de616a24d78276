// A scriptable fake of internet HTTP services for tests: scripted answers per route and call
// number, streamed and stalled bodies, dropped connections, and a record of every request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/http_common.hpp"
#include "base/http_server.hpp"

namespace kelto::http {
class TLSServerConfig;
}

namespace kelto::testing {

// Body bytes sent after a pause, then flushed to the client at once.
struct BodyChunk {
  std::chrono::milliseconds delay{0};  // before this chunk
  std::string data{};
};

// Keep-alive text sent at an interval after the scripted chunks, generating nothing.
struct Stall {
  std::string keepAlive{};
  std::chrono::milliseconds every{50};
  // How long the stall lasts before the body ends; none: until the client goes away.
  std::optional<std::chrono::milliseconds> duration{};
};

// One scripted answer. A response with neither chunks nor a stall goes out whole with a
// Content-Length; otherwise `body` (when not empty) and each chunk are flushed as they are sent.
struct ScriptedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::vector<BodyChunk> chunks{};
  std::optional<Stall> stall{};
  std::chrono::milliseconds headDelay{0};  // before the status line
  bool holdHead = false;                   // send nothing until the client goes away
  // Close the connection once this many body bytes went out (0: right after the head).
  std::optional<size_t> dropAfterBytes{};
  bool closeWithoutAnswer = false;  // close the connection right after reading the request
  // Takes the connection over instead of answering (an upgrade to another protocol); runs on the
  // connection's thread until the exchange ends.
  std::function<void(http::Hijacked)> takeOver{};

  ScriptedResponse& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

struct RecordedRequest {
  std::string method;
  std::string path;       // percent-decoded
  std::string rawQuery;   // undecoded, without "?"
  std::string target;     // the request target as sent, undecoded
  http::Headers headers;  // case-insensitive lookups
  std::string body;       // raw bytes
  std::string route;      // "METHOD pattern" that answered; empty when no route matched
  size_t call = 0;        // 0-based number of this request on its route
  std::chrono::steady_clock::time_point at;

  std::string header(std::string_view name) const { return headers.get(name); }
  // The body as JSON; a discarded (null) value when it is not JSON.
  nlohmann::json json() const;
};

// Chooses the answer for one request; req.call tells which call of the route it is. Runs on the
// connection's thread without the server's lock, so it may block briefly.
using Responder = std::function<ScriptedResponse(const RecordedRequest& req)>;

// Stands between a request and the responder its route chose: may answer itself or change the
// answer `next` gives.
using Interceptor = std::function<ScriptedResponse(const RecordedRequest& req, const Responder& next)>;

// The answers in order by call number; calls past the end get the last one again.
Responder sequence(std::vector<ScriptedResponse> responses);

struct FakeServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port
  size_t maxBodyBytes = 64u << 20;
  // Off for long runs: the record of every request would grow without end.
  bool keepRequests = true;
  // Serves HTTPS with this certificate when set.
  std::shared_ptr<const http::TLSServerConfig> tls{};
};

class FakeModelServer {
 public:
  static Result<std::unique_ptr<FakeModelServer>> create(FakeServerOptions options = {});
  ~FakeModelServer();  // stops

  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  int port() const { return port_; }
  std::string baseURL() const;  // "http://127.0.0.1:port" ("https://..." with tls)

  // Scripts a route. A pattern ending in "*" matches every path with the text before it as
  // prefix; other patterns match the path exactly; the longest matching pattern wins. The
  // method "*" matches any. Scripting a route again replaces it and restarts its call count.
  void route(std::string method, std::string pattern, Responder responder);
  void route(std::string method, std::string pattern, std::vector<ScriptedResponse> responses);
  // Requests that match no route are answered with this (default: 404 with a JSON error).
  void fallback(Responder responder);
  // Wraps the answers of every request that matches (route rules), whatever route is scripted
  // before or after; a pattern intercepted again replaces the earlier interceptor.
  void intercept(std::string method, std::string pattern, Interceptor interceptor);

  std::vector<RecordedRequest> requests() const;
  // Requests whose path matches the pattern (route rules) and, unless "*", the method.
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view pattern) const;
  size_t requestCount() const;
  // Waits until at least n requests were received; false at the timeout.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  bool waitForRequests(std::string_view method, std::string_view pattern, size_t n,
                       std::chrono::milliseconds timeout) const;
  // Waits until every received request has been answered (or its client went away).
  bool waitIdle(std::chrono::milliseconds timeout) const;
  // Forgets the recorded requests and restarts every route's call count.
  void clearRequests();
  // Called with every request as it is recorded (the fake_llm tool logs them).
  void onRequest(std::function<void(const RecordedRequest&)> observer);

  // Stops serving: ends stalls and held answers, waits for handlers, closes the listener.
  void stop();

 private:
  struct Route {
    std::string method;
    std::string pattern;
    Responder responder;
    size_t calls = 0;
  };
  FakeModelServer() = default;
  // Records the request and picks its route; returns the responder to run.
  Responder admit(RecordedRequest& req);
  void answered();

  FakeServerOptions options_;
  int port_ = 0;
  std::unique_ptr<http::Server> server_;
  std::thread serveThread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Route> routes_;
  struct Intercept {
    std::string method;
    std::string pattern;
    Interceptor interceptor;
  };
  std::vector<Intercept> intercepts_;
  Responder fallback_;
  std::vector<RecordedRequest> requests_;
  size_t inFlight_ = 0;
  std::function<void(const RecordedRequest&)> observer_;
  bool stopped_ = false;
};

// Whether a path matches a route pattern (see FakeModelServer::route).
bool patternMatches(std::string_view pattern, std::string_view path);

// A JSON body answer with the given status.
ScriptedResponse jsonAnswer(int status, const nlohmann::json& body);

}  // namespace kelto::testing
