// A TLS client driven by hand over a loopback socket, so a test can leave its handshake at any
// point and carry on from there later.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace kelto::testing {

// Where a client stops in its handshake.
enum class HandshakeStall {
  kFirstByte,       // one byte of the ClientHello
  kHalfHello,       // half of the ClientHello
  kWholeHello,      // all of it, the server's answer left unread
  kAfterHandshake,  // the handshake done, no request sent
};
inline constexpr HandshakeStall kHandshakeStalls[] = {HandshakeStall::kFirstByte, HandshakeStall::kHalfHello,
                                                      HandshakeStall::kWholeHello,
                                                      HandshakeStall::kAfterHandshake};
const char* stallName(HandshakeStall stall);

class SteppedTLSClient {
 public:
  // Connects to 127.0.0.1:port and goes as far as the stall; ok() says whether that worked.
  SteppedTLSClient(int port, HandshakeStall stall);
  ~SteppedTLSClient();
  SteppedTLSClient(const SteppedTLSClient&) = delete;
  SteppedTLSClient& operator=(const SteppedTLSClient&) = delete;

  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  // Finishes the handshake and asks for path (Connection: close); false when either failed.
  bool sendRequest(std::string_view path, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // sendRequest, then reads until the server closes: the whole answer, or empty when the handshake
  // or the request failed within the time-out.
  std::string finishAndGet(std::string_view path,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the server ends the connection within the time-out.
  bool closedWithin(std::chrono::milliseconds timeout);

 private:
  struct State;
  bool handshake(std::chrono::steady_clock::time_point deadline);
  bool sendPending();
  bool receive(std::chrono::steady_clock::time_point deadline);

  std::unique_ptr<State> st_;
  int fd_ = -1;
  bool ok_ = false;
  std::string hello_;
  size_t helloSent_ = 0;
};

}  // namespace kelto::testing
