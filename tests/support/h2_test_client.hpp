// An HTTP/2 client for tests of the server's framing: TLS with ALPN "h2" to a loopback port, and
// libnghttp2's client session with the windows under the test's control.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kelto::testing {

struct H2ClientOptions {
  // The window each stream opens with, and whether the client gives it back as it reads (off:
  // the server may send no more than `window` bytes of a body).
  int32_t window = 65535;
  bool autoWindowUpdate = true;
};

struct H2Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool closed = false;
  uint32_t errorCode = 0;  // of RST_STREAM or the close
  std::string header(const std::string& name) const;
};

class H2TestClient {
 public:
  [[nodiscard]] static Result<std::unique_ptr<H2TestClient>> connect(int port, H2ClientOptions options = {});
  ~H2TestClient();
  H2TestClient(const H2TestClient&) = delete;
  H2TestClient& operator=(const H2TestClient&) = delete;

  // The protocol the handshake agreed.
  const std::string& alpn() const { return alpn_; }
  // Queues a request; a non-empty body goes in DATA frames. Gives the stream id.
  int32_t request(const std::string& method, const std::string& path,
                  std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {});
  // Sends and receives until pred holds (true), the connection ends or the time-out passes.
  bool runUntil(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));
  const H2Response& response(int32_t stream) { return responses_[stream]; }
  // Body bytes the client still had to send on the stream (flow control held them back).
  size_t unsentBody(int32_t stream) const;
  void reset(int32_t stream);
  // Whether the server ended the connection (GOAWAY received or the socket closed).
  bool goneAway() const { return goneAway_ || ended_; }

 private:
  H2TestClient() = default;
  bool pump(std::chrono::milliseconds wait);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string alpn_;
  std::map<int32_t, H2Response> responses_;
  std::map<int32_t, std::pair<std::string, size_t>> bodies_;  // stream -> body, bytes sent
  bool goneAway_ = false;
  bool ended_ = false;
};

}  // namespace kelto::testing
