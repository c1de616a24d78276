// The frame reader and encoder: messages joined from fragments fed in any pieces, control frames
// between them, the length forms, and each violation with the close code it calls for.
#include "base/ws_frame.hpp"

#include <gtest/gtest.h>

namespace kelto::ws {
namespace {

// Feeds the output of encodeFrame back into FrameReader, and uses hand-written bytes for headers
// the encoder would not produce. The reader plays the server's part by default, so it expects
// masked frames, and this fixed key supplies the mask. Bytes go in through feed and events come
// out of next, which has to be called until it has nothing more to give.
constexpr std::array<std::uint8_t, 4> kKey = {0x37, 0xfa, 0x21, 0x3d};

// Feeds the bytes in steps of piece, which must be above zero for the loop to advance, and empties
// the reader after each step.
std::vector<Event> readAll(std::string_view bytes, size_t piece, ReaderOptions options = {}) {
  FrameReader reader(options);
  std::vector<Event> out;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    reader.feed(bytes.substr(at, piece));
    while (true) {
      auto e = reader.next();
      EXPECT_TRUE(e.has_value()) << e.error().text();
      // Two different stops: an error, or an empty optional, which means the reader needs more
      // bytes.
      if (!e || !*e) break;
      out.push_back(std::move(**e));
    }
  }
  // Bytes left over would mean a frame was cut short or its length was misread.
  EXPECT_EQ(reader.pending(), 0u);
  return out;
}

TEST(WSFrameTest, FragmentsJoinAroundAPingInAnyPieces) {
  const std::string bytes = encodeFrame(Opcode::kText, "Hel", false, kKey) +
                            encodeFrame(Opcode::kPing, "p", true, kKey) +
                            encodeFrame(Opcode::kContinuation, "lo \xe2\x82", false, kKey) +
                            encodeFrame(Opcode::kContinuation, "\xac", true, kKey) +
                            encodeFrame(Opcode::kClose, closePayload(4000, "bye"), true, kKey);
  // One byte at a time splits every header, three splits at odd places, and the whole input at
  // once makes several events wait behind one feed.
  for (size_t piece : {size_t(1), size_t(3), bytes.size()}) {
    const std::vector<Event> events = readAll(bytes, piece);
    ASSERT_EQ(events.size(), 3u) << piece;
    // The ping is complete before the message around it, so it is reported first.
    EXPECT_EQ(events[0].kind, Event::Kind::kPing);
    EXPECT_EQ(events[0].payload, "p");
    EXPECT_EQ(events[1].kind, Event::Kind::kMessage);
    EXPECT_TRUE(events[1].text);
    EXPECT_EQ(events[1].payload, "Hello \u20ac");  // a character split between fragments is valid
    EXPECT_EQ(events[2].kind, Event::Kind::kClose);
    EXPECT_EQ(events[2].closeCode, 4000);
    EXPECT_EQ(events[2].closeReason, "bye");
  }
}

TEST(WSFrameTest, EveryLengthFormRoundTrips) {
  for (size_t n : {size_t(0), size_t(125), size_t(126), size_t(65535), size_t(65536), size_t(200000)}) {
    std::string payload(n, '\0');
    // The pattern repeats every 256 bytes and not every four, so unmasking with a shifted key
    // would spoil the comparison.
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 7);
    for (bool masked : {true, false}) {
      const std::string frame =
          encodeFrame(Opcode::kBinary, payload, true, masked ? std::optional(kKey) : std::nullopt);
      // Two header bytes, four or ten by length, plus four for the key. 126 masked bytes make 126
      // + 4 + 4 = 134; 65536 unmasked ones make 65546.
      EXPECT_EQ(frame.size(), n + (n < 126 ? 2 : n <= 65535 ? 4 : 10) + (masked ? 4 : 0)) << n;
      // The reader refuses frames that differ from its masking setting, so the option has to
      // follow the case.
      const auto events = readAll(frame, 4096, {.expectMasked = masked, .messageMax = 1u << 20});
      ASSERT_EQ(events.size(), 1u) << n;
      EXPECT_FALSE(events[0].text);
      EXPECT_EQ(events[0].payload, payload) << n;
    }
  }
  const auto close = readAll(encodeFrame(Opcode::kClose, "", true, kKey), 1);
  ASSERT_EQ(close.size(), 1u);
  // 1005 stands for a close frame without a code; the protocol reserves it for reporting and does
  // not allow it on the wire.
  EXPECT_EQ(close[0].closeCode, 1005);
}

TEST(WSFrameTest, ViolationsNameTheirCloseCode) {
  auto raw = [](std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
  };
  struct Case {
    std::string name;
    std::string bytes;
    int code;
  };
  // In the raw cases 0xC1 is the final bit, one reserved bit and opcode 1, and 0x80 is the mask
  // bit with length 0, followed by a four-byte key. 0xFF announces an eight-byte length: 0x100001
  // is 1,048,577, one above 1 MiB. The two fragments also add up to that, 524,288 + 524,289.
  const std::vector<Case> cases = {
      {"unmasked", encodeFrame(Opcode::kText, "hi"), kCloseProtocolError},
      {"reserved bit", raw({0xC1, 0x80, 0, 0, 0, 0}), kCloseProtocolError},
      {"unknown opcode", raw({0x83, 0x80, 0, 0, 0, 0}), kCloseProtocolError},
      {"fragmented ping", encodeFrame(Opcode::kPing, "", false, kKey), kCloseProtocolError},
      {"long ping", encodeFrame(Opcode::kPing, std::string(126, 'p'), true, kKey), kCloseProtocolError},
      {"lone continuation", encodeFrame(Opcode::kContinuation, "x", true, kKey), kCloseProtocolError},
      {"message inside a message",
       encodeFrame(Opcode::kText, "a", false, kKey) + encodeFrame(Opcode::kText, "b", true, kKey),
       kCloseProtocolError},
      {"one-byte close", encodeFrame(Opcode::kClose, "x", true, kKey), kCloseProtocolError},
      {"length high bit", raw({0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}), kCloseProtocolError},
      {"not UTF-8", encodeFrame(Opcode::kText, "a\xff", true, kKey), kCloseInvalidData},
      // Refused from the header alone, before any payload arrives.
      {"announced too big", raw({0x81, 0xFF, 0, 0, 0, 0, 0, 0x10, 0, 1}), kCloseTooBig},
      {"fragments too big",
       encodeFrame(Opcode::kText, std::string(1u << 19, 'a'), false, kKey) +
           encodeFrame(Opcode::kContinuation, std::string((1u << 19) + 1, 'a'), true, kKey),
       kCloseTooBig},
  };
  for (const Case& tc : cases) {
    FrameReader reader;
    reader.feed(tc.bytes);
    // Complete events are passed over. An empty optional ends the loop too and then fails the
    // assertion, since it means the reader is still waiting instead of refusing.
    Result<std::optional<Event>> e = reader.next();
    while (e && *e) e = reader.next();
    ASSERT_FALSE(e.has_value()) << tc.name;
    const FrameViolation* v = errorAs<FrameViolation>(e.error());
    ASSERT_NE(v, nullptr) << tc.name;
    EXPECT_EQ(v->closeCode, tc.code) << tc.name << ": " << e.error().text();
    // After a violation the frame boundaries can no longer be relied on, so even a valid frame
    // must not be accepted.
    reader.feed(encodeFrame(Opcode::kText, "ok", true, kKey));
    EXPECT_FALSE(reader.next().has_value()) << tc.name << ": a reader that failed stays failed";
  }
}

}  // namespace
}  // namespace kelto::ws
