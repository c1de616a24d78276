// The find bar's script text and the reading of its answer; the library's search itself is
// tested in a browser (tests/web/find_page.test.mjs).
#include "desktop/core/find_script.hpp"

#include <gtest/gtest.h>

namespace keltomac {
namespace {

// Checks the find bar's text work as plain string functions, with no page loaded. A query passes
// through jsString into the script that findScript builds, and the JSON that the script returns
// passes through parseFindAnswer to findCountText and hasMatches. The tables pin down exact
// output, because the query ends up inside running script and the answer may be anything.
TEST(FindScript, StringLiteralsHoldTheTextExactly) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(back\slash)", R"("back\\slash")"},
      {"two\nlines", R"("two\nlines")"},
      {"</script><b>", R"("</script><b>")"},
      {"שלום", "\"שלום\""},
      {"", R"("")"},
      {"bad \xff byte", R"("")"},
  };
  // Text that is not valid UTF-8 comes out as an empty literal, not as an error or a broken
  // script.
  for (const auto& [text, literal] : cases) EXPECT_EQ(jsString(text), literal) << text;
  EXPECT_EQ(jsString(std::string(10000, 'q')).size(), 10002u);
}

TEST(FindScript, ScriptShape) {
  std::string s = findScript("a\"b", "#chatBody", -1);
  EXPECT_TRUE(s.starts_with("(function(){"));
  EXPECT_NE(s.find("window.__keltoFind = (function"), std::string::npos) << "the library is inside";
  // The query a"b must reach the call with its quote escaped; unescaped, the quote would end the
  // literal early.
  EXPECT_TRUE(s.ends_with("\nreturn JSON.stringify(window.__keltoFind.run(\"a\\\"b\", \"#chatBody\", -1));})()")) << s;
  EXPECT_TRUE(findScript("", "", 0).ends_with("run(\"\", \"\", 0));})()"));
}

TEST(FindScript, Answers) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"count":5,"index":3})", "3 of 5"},
      {R"({"count":2000,"index":1})", "1 of 2000"},
      {R"({"count":4})", "0 of 4"},
      {R"({"count":0,"index":0})", "No results"},
      {R"({"count":"5","index":3})", "No results"},
      {R"([5,3])", "No results"},
      {"null", "No results"},
      {"", "No results"},
      {"garbage", "No results"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(findCountText(parseFindAnswer(text)), shown) << text;
  EXPECT_TRUE(hasMatches(parseFindAnswer(R"({"count":1,"index":1})")));
  EXPECT_FALSE(hasMatches(parseFindAnswer(R"({"count":0})")));
}

}  // namespace
}  // namespace keltomac
