// Terminal output as JSON text: characters split between reads are carried, not replaced.
#include "webui/web_terminal.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelto {
namespace {

TEST(WebTerminalOutputTest, SplitCharactersAreCarriedToTheNextRead) {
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
      // Not the start of a character: nothing to wait for.
      {"stray bytes", {"a\x80", "\xff"}, {"a\x80", "\xff"}},
      {"lead never finished", {"\xe2", "A"}, {"", "\xe2" "A"}},
  };
  for (const Case& tc : cases) {
    std::string carry;
    std::vector<std::string> sent;
    for (const std::string& r : tc.reads) sent.push_back(takeWholeUTF8(carry, r));
    EXPECT_EQ(sent, tc.sent) << tc.name;
    EXPECT_TRUE(carry.empty()) << tc.name;
  }
  // At the end the carry goes out as it stands.
  std::string carry;
  EXPECT_EQ(takeWholeUTF8(carry, "z\xe2\x82"), "z");
  EXPECT_EQ(takeWholeUTF8(carry, ""), "\xe2\x82");
}

TEST(WebTerminalOutputTest, OutputMessagesAreJSONWithEachBadByteReplaced) {
  std::string every;
  for (int c = 1; c < 0x80; ++c) every.push_back(static_cast<char>(c));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a\"b\\c\r\n\t", "a\"b\\c\r\n\t"},
      {"\x1b[33m\u20ac\U0001F600", "\x1b[33m\u20ac\U0001F600"},
      {std::string(1, '\0'), std::string(1, '\0')},
      {every, every},
      {"a\x80\xff|\xe2\x82", "a\uFFFD\uFFFD|\uFFFD\uFFFD"},
  };
  for (const auto& [data, want] : cases) {
    const auto j = nlohmann::json::parse(terminalOutputMessage(data), nullptr, false);
    ASSERT_TRUE(j.is_object()) << terminalOutputMessage(data);
    EXPECT_EQ(j, (nlohmann::json{{"type", "output"}, {"data", want}}));
  }
}

}  // namespace
}  // namespace kelto
