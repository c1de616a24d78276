#include "base/ws_frame.hpp"

#include "base/text.hpp"

namespace kelto::ws {

namespace {

constexpr size_t kControlMax = 125;

void appendLength(std::string& out, std::uint8_t first, bool masked, std::uint64_t n) {
  out.push_back(static_cast<char>(first));
  const std::uint8_t maskBit = masked ? 0x80 : 0;
  if (n < 126) {
    out.push_back(static_cast<char>(maskBit | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(maskBit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
}

std::unexpected<Error> violation(int code, std::string_view what) {
  return fail(Error("websocket: " + std::string(what)).withDetail(FrameViolation{code}));
}

bool isControl(std::uint8_t op) { return (op & 0x8) != 0; }

}  // namespace

std::string encodeFrame(Opcode opcode, std::string_view payload, bool fin,
                        std::optional<std::array<std::uint8_t, 4>> maskKey) {
  std::string out;
  out.reserve(payload.size() + 14);
  appendLength(out, static_cast<std::uint8_t>((fin ? 0x80 : 0) | static_cast<std::uint8_t>(opcode)),
               maskKey.has_value(), payload.size());
  if (!maskKey) {
    out.append(payload);
    return out;
  }
  for (std::uint8_t b : *maskKey) out.push_back(static_cast<char>(b));
  const size_t start = out.size();
  out.append(payload);
  for (size_t i = 0; i < payload.size(); ++i) out[start + i] = static_cast<char>(out[start + i] ^ (*maskKey)[i % 4]);
  return out;
}

std::string closePayload(int code, std::string_view reason) {
  std::string out;
  out.push_back(static_cast<char>((code >> 8) & 0xFF));
  out.push_back(static_cast<char>(code & 0xFF));
  out.append(reason.substr(0, kControlMax - 2));
  return out;
}

Result<std::optional<Event>> FrameReader::next() {
  if (failed_) return fail(*failed_);
  auto failWith = [&](int code, std::string_view what) -> Result<std::optional<Event>> {
    failed_ = violation(code, what).error();
    return fail(*failed_);
  };
  while (true) {
    // Taken bytes are dropped once they are half the buffer, so a long session does not keep them.
    if (pos_ > 0 && pos_ * 2 >= buffer_.size()) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    const std::string_view in = std::string_view(buffer_).substr(pos_);
    if (in.size() < 2) return std::nullopt;
    const auto b0 = static_cast<std::uint8_t>(in[0]);
    const auto b1 = static_cast<std::uint8_t>(in[1]);
    const bool fin = (b0 & 0x80) != 0;
    const std::uint8_t op = b0 & 0x0F;
    const bool masked = (b1 & 0x80) != 0;
    if ((b0 & 0x70) != 0) return failWith(kCloseProtocolError, "reserved bits set");
    if (op != 0 && op != 1 && op != 2 && op != 8 && op != 9 && op != 10) {
      return failWith(kCloseProtocolError, "unknown opcode");
    }
    if (masked != options_.expectMasked) {
      return failWith(kCloseProtocolError, masked ? "masked frame from the server" : "unmasked frame from the client");
    }
    std::uint64_t length = b1 & 0x7F;
    size_t header = 2;
    if (length == 126) {
      if (in.size() < 4) return std::nullopt;
      length = (std::uint64_t(std::uint8_t(in[2])) << 8) | std::uint8_t(in[3]);
      header = 4;
    } else if (length == 127) {
      if (in.size() < 10) return std::nullopt;
      length = 0;
      for (size_t i = 2; i < 10; ++i) length = (length << 8) | std::uint8_t(in[i]);
      if ((length >> 63) != 0) return failWith(kCloseProtocolError, "frame length out of range");
      header = 10;
    }
    if (isControl(op)) {
      if (!fin) return failWith(kCloseProtocolError, "fragmented control frame");
      if (length > kControlMax) return failWith(kCloseProtocolError, "control frame too long");
    } else if (op == 0 && !inMessage_) {
      return failWith(kCloseProtocolError, "continuation without a message");
    } else if (op != 0 && inMessage_) {
      return failWith(kCloseProtocolError, "new message inside a fragmented one");
    }
    if (!isControl(op) && length > options_.messageMax - (op == 0 ? message_.size() : 0)) {
      return failWith(kCloseTooBig, "message too big");
    }
    if (masked) header += 4;
    if (in.size() < header || in.size() - header < length) return std::nullopt;
    std::string payload(in.substr(header, static_cast<size_t>(length)));
    if (masked) {
      const std::string_view key = in.substr(header - 4, 4);
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
    }
    pos_ += header + static_cast<size_t>(length);

    if (isControl(op)) {
      Event e;
      if (op == 9) {
        e.kind = Event::Kind::kPing;
      } else if (op == 10) {
        e.kind = Event::Kind::kPong;
      } else {
        e.kind = Event::Kind::kClose;
        if (payload.size() == 1) return failWith(kCloseProtocolError, "close payload of one byte");
        e.closeCode = payload.size() >= 2 ? (std::uint8_t(payload[0]) << 8) | std::uint8_t(payload[1]) : 1005;
        if (payload.size() > 2) e.closeReason = payload.substr(2);
      }
      e.payload = std::move(payload);
      return e;
    }
    if (op != 0) {
      inMessage_ = true;
      messageText_ = op == 1;
      message_ = std::move(payload);
    } else {
      message_ += payload;
    }
    if (!fin) continue;
    inMessage_ = false;
    if (messageText_ && !validUTF8(message_)) return failWith(kCloseInvalidData, "text message not UTF-8");
    Event e;
    e.text = messageText_;
    e.payload = std::move(message_);
    message_.clear();
    return e;
  }
}

}  // namespace kelto::ws
