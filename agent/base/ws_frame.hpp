// RFC 6455 frames: the encoder and an incremental reader that joins fragments into messages and
// names the close code a violation calls for.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelto::ws {

enum class Opcode : std::uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseInvalidData = 1007;
inline constexpr int kCloseTooBig = 1009;

// The detail of a reader failure: the close code to answer it with (find it with errorAs).
struct FrameViolation {
  int closeCode = kCloseProtocolError;
};

// One whole frame; a client frame is masked with maskKey.
[[nodiscard]] std::string encodeFrame(Opcode opcode, std::string_view payload, bool fin = true,
                                      std::optional<std::array<std::uint8_t, 4>> maskKey = std::nullopt);
// A close frame's payload: the code, then the reason cut to what a control frame holds.
[[nodiscard]] std::string closePayload(int code, std::string_view reason = {});

struct ReaderOptions {
  // Servers take only masked frames, clients only unmasked ones.
  bool expectMasked = true;
  // A message (its fragments together) or control frame announcing more fails with 1009 before
  // its payload is taken.
  size_t messageMax = 1u << 20;
};

struct Event {
  enum class Kind { kMessage, kPing, kPong, kClose };
  Kind kind = Kind::kMessage;
  bool text = false;     // a message: text (valid UTF-8) or binary
  std::string payload;   // the message, or the control frame's payload
  int closeCode = 0;     // a close: its code (1005 when it carried none)
  std::string closeReason;
};

class FrameReader {
 public:
  explicit FrameReader(ReaderOptions options = {}) : options_(options) {}

  // Bytes as they arrive, in order.
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next event the bytes fed make whole; none while more are needed. A violation fails with a
  // FrameViolation detail, and so does every later call.
  [[nodiscard]] Result<std::optional<Event>> next();
  // Bytes fed and not yet taken into an event.
  size_t pending() const { return buffer_.size() - pos_; }

 private:
  ReaderOptions options_;
  std::string buffer_;
  size_t pos_ = 0;
  bool inMessage_ = false;
  bool messageText_ = false;
  std::string message_;
  std::optional<Error> failed_;
};

}  // namespace kelto::ws
