// Terminal output as JSON text: characters split between reads are carried, not replaced.
#include "webui/web_terminal.hpp"

#include <gtest/gtest.h>

namespace kelto {
namespace {

TEST(WebTerminalOutputTest, SplitCharactersCarryAndInvalidBytesAreReplaced) {
  struct Case {
    std::string name;
    std::vector<std::string> reads;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"ascii", {"ab", "c"}, {"ab", "c"}},
      {"euro split 1+2", {"x\xe2", "\x82\xac"}, {"x", "\u20ac"}},
      {"euro split 2+1", {"\xe2\x82", "\xacy"}, {"", "\u20acy"}},
      {"four bytes 1+1+2", {"\xf0", "\x9f", "\x98\x80"}, {"", "", "\U0001F600"}},
      {"stray continuation", {"a\x80" "b"}, {"a\uFFFD" "b"}},
      {"bad lead then ascii", {"\xff\xfe" "ok"}, {"\uFFFD\uFFFDok"}},
      {"lead never finished", {"\xe2", "A"}, {"", "\uFFFDA"}},
  };
  for (const Case& tc : cases) {
    std::string carry;
    std::vector<std::string> sent;
    for (const std::string& r : tc.reads) sent.push_back(takeValidUTF8(carry, r));
    EXPECT_EQ(sent, tc.sent) << tc.name;
    EXPECT_TRUE(carry.empty()) << tc.name;
  }
  // At the end the carry goes out as it stands.
  std::string carry;
  EXPECT_EQ(takeValidUTF8(carry, "z\xe2\x82"), "z");
  EXPECT_EQ(takeValidUTF8(carry, ""), "\uFFFD\uFFFD");
}

}  // namespace
}  // namespace kelto
