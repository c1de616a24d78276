// The server end of WebSocket connections for fakes: the upgrade on a fake server's route, an
// RFC 6455 frame writer of its own (so tests can send any bytes: reserved bits, unknown opcodes,
// masked frames, announced lengths without payload), and a record of every frame received.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "fakes/fake_model_server.hpp"

namespace kelto::testing::websocket {

inline constexpr int kContinuation = 0;
inline constexpr int kText = 1;
inline constexpr int kBinary = 2;
inline constexpr int kClose = 8;
inline constexpr int kPing = 9;
inline constexpr int kPong = 10;

struct FrameOptions {
  bool fin = true;
  int rsv = 0;  // the three reserved bits, 0..7
  bool mask = false;
};
// One whole frame.
[[nodiscard]] std::string frame(int opcode, std::string_view payload, FrameOptions options = {});
// Only the header of an unmasked frame announcing `length` payload bytes.
[[nodiscard]] std::string frameHeader(int opcode, std::uint64_t length);
// A close frame's payload: the code and a reason.
[[nodiscard]] std::string closePayload(int code, std::string_view reason = {});

// One message or control frame the client sent (fragments joined).
struct Frame {
  size_t connection = 0;  // 1 for the first upgrade accepted, 2 for the next ...
  int opcode = 0;
  bool masked = false;  // every fragment was masked, as a client must
  std::string payload;
  std::chrono::steady_clock::time_point at;

  // The payload as JSON; a discarded value when it is not JSON.
  nlohmann::json json() const;
  // The code of a close frame; 0 without one.
  int closeCode() const;
};

class Peer {
 public:
  Peer();
  // Ends every connection and refuses later upgrades.
  ~Peer();

  // The answer to an upgrade request for a fake server's route.
  Responder upgrade();

  enum class Mode {
    kAccept,  // 101, then the session
    kRefuse,  // the refusal status and body
    kStall,   // nothing until the client gives up
  };
  void setMode(Mode mode, int refusalStatus = 401, std::string refusalBody = {});

  // Called on the connection's thread with every text or binary message; it may send.
  void onMessage(std::function<void(Peer& peer, const Frame& frame)> handler);
  // Answers the client's close frames with one of its own before closing (on by default).
  void setEchoClose(bool on);
  // While on, sessions take nothing more from their sockets: a peer that stopped reading.
  void setStallReads(bool on);

  // Accepted upgrades so far.
  size_t connections() const;
  bool waitConnections(size_t n, std::chrono::milliseconds timeout) const;
  // Whether connection n (1-based) has ended, and waiting for it.
  bool closed(size_t n) const;
  bool waitClosed(size_t n, std::chrono::milliseconds timeout) const;
  // When connection n ended; nullopt while it is open or unknown.
  std::optional<std::chrono::steady_clock::time_point> closedAt(size_t n) const;

  // On the newest connection (0: the newest; else that connection).
  Status sendRaw(std::string_view bytes, size_t connection = 0);
  Status sendText(std::string_view text, size_t connection = 0);
  Status sendClose(int code = 1000, size_t connection = 0);
  // Closes the socket without a close frame.
  void drop(size_t connection = 0);

  std::vector<Frame> frames() const;
  // The first frame received that matches, waiting for it; nullopt at the timeout.
  std::optional<Frame> waitFrame(const std::function<bool(const Frame&)>& match,
                                 std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kelto::testing::websocket
