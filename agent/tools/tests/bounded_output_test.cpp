// The bounded record of tool output: budgets, split characters, binary signs and encoded runs.
#include "tools/bounded_output.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.hpp"

namespace kelto {
namespace {

using namespace std::string_literals;

// The s suffix keeps the embedded NULs. As a plain C string this would end at the first \0, after
// the 8-byte signature, instead of holding all 29 bytes.
const std::string kPNG = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0"s;

// The text must match the marker byte for byte. It is not charged to the budget: a 2048-byte
// record renders as 1536 + 512 kept bytes plus this marker.
std::string omitted(std::int64_t n) {
  return fmt::format("\n... [{} output bytes omitted; showing beginning and end] ...\n", n);
}

// n is the length of the whole stream, not of the part that was kept.
std::string binaryNote(std::int64_t n) {
  return fmt::format(
      "[Binary output omitted from model context ({} bytes observed). Save it to a file and use a "
      "format-specific extractor; for video, inspect metadata or selected frames. This output was not "
      "inspected as text or media.]",
      n);
}

// Words of a repeating alphabet, so head and tail positions show in the result (and no run is
// long enough to count as encoded).
std::string pattern(size_t n) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = i % 27 == 26 ? ' ' : static_cast<char>('a' + i % 27);
  return s;
}

// A budget is split three to one. For 2048 the head is 1536 and the tail 512, so of 3000 bytes 952
// are dropped and the tail starts at 3000 - 512 = 2488.
TEST(BoundedToolOutput, KeepsHeadAndTailOfTheBudget) {
  std::string s = pattern(3000);
  struct Case {
    // The sizes must add up to 3000, or the total and the expected tail no longer hold.
    std::vector<size_t> chunks;  // how s is cut into writes
  };
  // One write, many small writes and writes straddling the head's end all give the same text.
  const Case cases[] = {{{3000}}, {std::vector<size_t>(3000, 1)}, {{1000, 600, 900, 500}}, {{1536, 1464}}};
  for (const Case& c : cases) {
    BoundedToolOutput out(2048);
    size_t at = 0;
    for (size_t n : c.chunks) {
      out.write(std::string_view(s).substr(at, n));
      at += n;
    }
    EXPECT_EQ(out.total(), 3000);
    EXPECT_EQ(out.text(true), s.substr(0, 1536) + omitted(952) + s.substr(2488)) << c.chunks.size();
  }
}

TEST(BoundedToolOutput, WholeStreamWithinBudget) {
  // A stream exactly as long as its limit must come back whole, with no marker and no gap or
  // overlap where head meets tail. 24577 does not divide by four, so it catches a rounding loss in
  // the split.
  for (std::int64_t limit : {2048, 24576, 24577, 128}) {
    std::string s = pattern(static_cast<size_t>(limit));
    BoundedToolOutput out(limit);
    out.write(s.substr(0, 7));
    out.write(s.substr(7));
    EXPECT_EQ(out.text(true), s) << limit;
  }
}

TEST(BoundedToolOutput, SplitCharacters) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  {
    // An unfinished character at the end of a write is carried over to the next one, so a
    // character spread over three writes is still valid text.
    BoundedToolOutput out(100);
    out.write("price " + euro.substr(0, 1));
    out.write(euro.substr(1, 1));
    out.write(euro.substr(2) + " ok");
    EXPECT_FALSE(out.isBinary(true));
    EXPECT_EQ(out.text(true), "price " + euro + " ok");
  }
  {
    BoundedToolOutput out(100);
    out.write("price " + euro.substr(0, 2));
    // The argument says whether the stream has ended. At the end, a half character is invalid and
    // the 8 bytes count as binary. While more may come, it is only left out of the text. Asking
    // does not change the record.
    EXPECT_TRUE(out.isBinary(true));
    EXPECT_EQ(out.text(true), binaryNote(8));
    EXPECT_FALSE(out.isBinary(false));
    EXPECT_EQ(out.text(false), "price ");
  }
  {
    // A carried lead byte followed by something that does not continue it.
    BoundedToolOutput out(100);
    out.write("a\xE2");
    out.write("b");
    EXPECT_TRUE(out.isBinary(false));
  }
  {
    // Dropped output: the characters cut at the head's end and the tail's start are left out
    // and counted as omitted.
    BoundedToolOutput out(8);  // head 6, tail 2
    // The stream has 16 bytes. The head takes "abcde" and the first euro byte, which is cut, and
    // the tail holds two continuation bytes, which are dropped. That leaves 5 kept and 11 omitted.
    out.write("abcde" + euro + "xxxxx" + euro);
    EXPECT_EQ(out.text(true), "abcde" + omitted(16 - 5));
  }
}

TEST(BoundedToolOutput, TailCutsCharacterAtItsStart) {
  const std::string e = "\xC3\xA9";  // é
  BoundedToolOutput out(8);          // head 6, tail 2
  // 13 bytes in both halves of this test. Here 6 + 2 are kept and 5 omitted; below, the tail loses
  // one byte, so 6 + 1 are kept and 6 omitted.
  out.write(std::string(10, 'a') + "b" + e);
  // The tail holds the last two bytes (é); its head is complete ASCII.
  EXPECT_EQ(out.text(true), "aaaaaa" + omitted(13 - 6 - 2) + e);
  BoundedToolOutput cut(8);
  cut.write(std::string(10, 'a') + e + "b");
  // The tail starts inside é: its continuation byte is dropped.
  EXPECT_EQ(cut.text(true), "aaaaaa" + omitted(13 - 6 - 1) + "b");
}

TEST(BoundedToolOutput, ControlBytesAnywhereMakeItBinary) {
  struct Case {
    std::string stream;
    bool binary;
  };
  // At 5 MiB the control byte lies far outside the 1536-byte head and the 512-byte tail, so it is
  // found only if bytes are checked as they are written, not when the kept text is rendered.
  std::string big(10 << 20, 'x');
  std::string nulInMiddle = big;
  nulInMiddle[5 << 20] = '\0';
  std::string bellInMiddle = big;
  bellInMiddle[5 << 20] = '\a';
  // Tab, CR, LF, backspace, form feed, escape, DEL and U+0085 pass as text, while NUL and bell do
  // not. The last three rows are malformed UTF-8 with no such control byte.
  const Case cases[] = {
      {nulInMiddle, true},
      {bellInMiddle, true},
      {"tab\tcr\r\nbs\bff\f\x1b[32mgreen\x1b[0m del\x7f \xC2\x85", false},
      {"bad \xFF byte", true},
      {"overlong \xC0\xAF", true},
      {"surrogate \xED\xA0\x80", true},
  };
  for (const Case& c : cases) {
    BoundedToolOutput out(2048);
    for (size_t at = 0; at < c.stream.size(); at += 64 * 1024)
      out.write(std::string_view(c.stream).substr(at, 64 * 1024));
    EXPECT_EQ(out.isBinary(true), c.binary) << c.stream.substr(0, 40);
    if (c.binary) {
      EXPECT_EQ(out.text(true), binaryNote(static_cast<std::int64_t>(c.stream.size())));
    }
  }
}

TEST(BoundedToolOutput, SignaturesAndDataURLs) {
  struct Case {
    std::string head;
    bool binary;
  };
  // 69 bytes encode to 92 characters, enough to be decoded and checked. The rows with encoded 'q'
  // are also long enough but stay text, so the decoded signature decides, not the encoding or the
  // data URL prefix.
  const std::string pngBase64 = base64Encode(kPNG + std::string(40, 'z'));
  const Case cases[] = {
      {kPNG, true},
      {"%PDF-1.4\n%text after", true},
      {"data:image/png;base64," + pngBase64, true},
      {"  \n" + pngBase64.substr(0, 40) + "\r\n" + pngBase64.substr(40) + "\n", true},
      {pngBase64.substr(0, 28), false},  // fewer than 32 characters
      {base64Encode(std::string(60, 'q')), false},
      {"data:text/plain;base64," + base64Encode(std::string(60, 'q')), false},
      {"<html><body>text</body></html>", false},
  };
  for (const Case& c : cases) {
    BoundedToolOutput out(24576);
    out.write(c.head);
    EXPECT_EQ(out.isBinary(true), c.binary) << c.head;
  }
}

TEST(BoundedToolOutput, EncodedRunsOverTheLimitCollapse) {
  // The limit is inclusive: 2048 characters stay and 2049 collapse. The closing "=" counts as part
  // of the run.
  const std::string run2048(2048, 'A');
  const std::string run2049 = std::string(2048, 'B') + "=";
  const std::string digest(64, 'f');
  EXPECT_EQ(collapseLongEncodedValues("x " + run2048 + " y"), "x " + run2048 + " y");
  EXPECT_EQ(collapseLongEncodedValues("x " + run2049 + " y " + digest),
            "x [Encoded value omitted: 2049 bytes; use a file or extractor] y " + digest);
  // A dot ends a run but a dash belongs to one, so this gives two notes with the dot between them.
  EXPECT_EQ(collapseLongEncodedValues(run2049 + "." + std::string(3000, '-')),
            "[Encoded value omitted: 2049 bytes; use a file or extractor]."
            "[Encoded value omitted: 3000 bytes; use a file or extractor]");
  // The record renders through the collapse.
  BoundedToolOutput out(24576);
  out.write("img: " + std::string(3000, 'Q') + "\n");
  EXPECT_EQ(out.text(true), "img: [Encoded value omitted: 3000 bytes; use a file or extractor]\n");
}

TEST(BoundedToolOutput, TrimUTF8End) {
  struct Case {
    std::string_view in, want;
  };
  // Only a sequence that has a valid lead byte and lacks its last bytes is cut. E2 82 has two of
  // three bytes and goes; E2 41 ends in a complete ASCII byte and stays, though it is malformed.
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"ab\xE2\x82", "ab"},
      {"ab\xE2", "ab"},
      {"ab\xE2\x82\xAC", "ab\xE2\x82\xAC"},
      {"ab\xF0\x9F\x98", "ab"},
      {"ab\xFF", "ab\xFF"},  // invalid, not incomplete
      {"ab\xE2\x41", "ab\xE2\x41"},
      {"\x82\x82", "\x82\x82"},  // continuation bytes only
  };
  for (const Case& c : cases)
    EXPECT_EQ(trimUTF8End(c.in), c.want) << ::testing::PrintToString(std::string(c.in));
}

TEST(BoundedToolOutput, KnownBinaryMediaTypes) {
  // Case and parameters after the semicolon do not matter. The generic octet-stream type below is
  // not taken as known binary, so such output is left to the content checks.
  for (std::string_view t : {"image/png; x=1", "VIDEO/mp4", "audio/ogg", "font/woff2", "application/pdf",
                             "application/x-7z-compressed", "Application/Zip"}) {
    EXPECT_TRUE(knownBinaryMediaType(t)) << t;
  }
  for (std::string_view t :
       {"text/html", "application/octet-stream", "application/json", "", "image png", "imagex/png"}) {
    EXPECT_FALSE(knownBinaryMediaType(t)) << t;
  }
}

TEST(BoundedToolOutput, ConcurrentWritersInterleaveWholeChunks) {
  // The 80,000 bytes written fit the budget, so nothing is omitted and each chunk can be checked
  // at a multiple of 100.
  BoundedToolOutput out(1 << 20);
  std::vector<std::thread> writers;
  for (char c : {'a', 'b', 'c', 'd'}) {
    writers.emplace_back([&out, c] {
      std::string chunk(100, c);
      // The newline also keeps the letters in runs of 99, well short of the length at which they
      // would collapse.
      chunk.back() = '\n';
      for (int i = 0; i < 200; ++i) out.write(chunk);
    });
  }
  for (auto& w : writers) w.join();
  std::string text = out.text(true);
  ASSERT_EQ(text.size(), 4u * 200 * 100);
  for (size_t at = 0; at < text.size(); at += 100) {
    // A write torn by another thread would mix letters within a slot. The order of the chunks is
    // left open.
    EXPECT_EQ(text.substr(at, 99), std::string(99, text[at])) << at;
  }
}

TEST(BoundedToolError, BoundsTheMessageAndKeepsTheCause) {
  Error cause("deadline");
  // 4990 bytes of message, a two-byte separator and the 8 bytes of "deadline" make 5000. The tail
  // therefore ends with the cause's text.
  Error big = Error::wrap(std::string(5000 - 10, 'm'), cause);
  ASSERT_EQ(big.text().size(), 5000u);
  Error bounded = boundedToolError(big);
  EXPECT_EQ(bounded.text(),
            big.text().substr(0, 1536) + omitted(5000 - 2048) + big.text().substr(5000 - 512));
  // Shortening the text must not cut the error chain, since callers still match on the cause.
  EXPECT_TRUE(errorIs(bounded, cause));
  Error small = boundedToolError(Error("short"));
  EXPECT_EQ(small.text(), "short");
}

}  // namespace
}  // namespace kelto
