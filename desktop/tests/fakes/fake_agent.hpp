// A fake agent for the desktop GUI tests: /health as scripted, /ui/ pages that report what the
// page sees to /report, plain HTTP, TLS, or both on one port. It logs the requests it serves.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace keltomac::testing {

class FakeAgent {
 public:
  enum class Serve { kPlain, kTLS, kBoth };
  enum class Health { kJSON, kNotFound, kHang, kRedirect };

  struct Logged {
    std::string method, path;
    bool tls = false;
    std::chrono::steady_clock::time_point at;
    std::string cookie, contentType, body, userAgent;  // of requests to scripted routes
    std::map<std::string, std::string> headers;  // of requests to scripted routes, names lower-cased
  };

  // Listens on host:0; certPath and keyPath (PEM) for kTLS and kBoth.
  FakeAgent(std::string host, Serve serve, std::string certPath = "", std::string keyPath = "");
  ~FakeAgent();

  int port() const { return port_; }
  std::string base(bool tls) const;

  // A scripted answer for one path (any method), ahead of everything else.
  struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds hold{0};  // waits this long first (less when the client goes)
  };
  void setRoute(std::string path, Answer answer);
  // Answers in turn, the last one for every later request.
  void setRoute(std::string path, std::vector<Answer> answers);

  // What /health answers; the redirect goes to redirectTo + "/health". With kBoth the TLS side
  // always answers JSON, so a redirect to it ends there.
  void setHealth(Health h, std::string jsonBody = "", std::string redirectTo = "");
  void stop();

  std::vector<nlohmann::json> reports() const;
  std::vector<Logged> requests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  int port_ = 0;
  std::string host_;
};

// A server that takes each connection, reads the client's first bytes (a TLS hello) and closes
// it: every handshake fails. It keeps the time of each connection.
class HandshakeCloser {
 public:
  explicit HandshakeCloser(std::string host);
  ~HandshakeCloser();
  int port() const { return port_; }
  std::vector<std::chrono::steady_clock::time_point> connections() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  int port_ = 0;
};

}  // namespace keltomac::testing
