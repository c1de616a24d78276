// The session key of control request bodies: one JSON value read as Go's decoder reads it.
#include "core/control_body.hpp"

#include <gtest/gtest.h>

#include "support/peak_memory.hpp"

namespace kelto {
namespace {

// Passes request bodies to sessionKeyOfControlBody and compares the returned string, where an
// empty string is the result for a body that gives no usable key. The table holds one decoding
// rule per row: text repair, duplicates, wrong types, and what may follow the value. The second
// test takes the nesting refusal to millions of levels, where the memory spent counts as much as
// the answer.
TEST(ControlBodyTest, SessionKeyOfTheFirstValue) {
  struct Case {
    std::string name, body, key;
  };
  // Bytes after a complete first value are ignored, but a value that is cut short or broken gives
  // no key even when the key itself was already readable.
  const std::vector<Case> cases = {
      {"valid key", R"({"session_key":"agent:main:main"})", "agent:main:main"},
      {"invalid UTF-8 becomes U+FFFD", "{\"session_key\":\"caf\xe9\"}", "caf\uFFFD"},
      {"lone surrogate escape becomes U+FFFD", R"({"session_key":"a\ud800b"})", "a\uFFFDb"},
      {"surrogate pair decodes", R"({"session_key":"\ud83d\ude00"})", "\U0001F600"},
      {"trailing bytes after the first value", R"({"session_key":"k"} {"session_key":"x"} garbage)", "k"},
      {"trailing invalid bytes", "{\"session_key\":\"k\"}\xff\xfe", "k"},
      {"leading white space", " \r\n\t{\"session_key\":\"k\"}", "k"},
      {"last duplicate wins", R"({"session_key":"a","session_key":"b"})", "b"},
      {"other keys only", R"({"other":"k"})", ""},
      {"key is matched exactly", R"({"Session_Key":"k"})", ""},
      {"number key", R"({"session_key":5})", ""},
      {"null key", R"({"session_key":null})", ""},
      {"object key", R"({"session_key":{"a":"b"}})", ""},
      {"array body", R"(["session_key","k"])", ""},
      {"string body", R"("k")", ""},
      {"empty body", "", ""},
      {"cut short", R"({"session_key":"k")", ""},
      {"syntax error inside the value", R"({"session_key":"k",})", ""},
      {"too deep", "{\"session_key\":\"k\",\"x\":" + std::string(10000, '[') + std::string(10000, ']') + "}",
       ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sessionKeyOfControlBody(c.body), c.key) << c.name;
  }
}

// A body nested millions deep is refused by the scanner before any node is built.
TEST(ControlBodyTest, DeepNestingIsRefusedWithLittleMemory) {
  const std::string body =
      "{\"session_key\":\"k\",\"x\":" + std::string(3'000'000, '[') + std::string(3'000'000, ']') + "}";
  // The body is built before this first reading, so its own 6 MB do not count against the limit
  // below.
  const std::uint64_t before = testing::peakResidentBytes();
  EXPECT_EQ(sessionKeyOfControlBody(body), "");
  // 32u << 20 is 33,554,432 bytes, about 11 for each of the 3,000,000 levels, so a parser that
  // allocated a node per level would go over it.
  EXPECT_LT(testing::peakResidentBytes() - before, 32u << 20);
}

}  // namespace
}  // namespace kelto
