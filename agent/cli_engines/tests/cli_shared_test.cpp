// The shared CLI pieces: the line reader, pasted images and the text forms of tool output.
#include "cli_engines/cli_lines.hpp"
#include "cli_engines/cli_shared.hpp"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using kelto::testing::TempDir;

// A reader over fixed input handing out at most `chunk` bytes a call.
CLIReadFunc readerOf(std::string input, std::size_t chunk = 7) {
  auto pos = std::make_shared<std::size_t>(0);
  return [input = std::move(input), chunk, pos](const Context&, char* buf, std::size_t n) -> Result<std::size_t> {
    std::size_t k = std::min({n, chunk, input.size() - *pos});
    std::memcpy(buf, input.data() + *pos, k);
    *pos += k;
    return k;
  };
}

std::vector<CLIJSONLine> drain(const std::shared_ptr<CLILines>& ch) {
  std::vector<CLIJSONLine> out;
  while (auto el = ch->receive(Context::background())) out.push_back(std::move(*el));
  return out;
}

TEST(CLIJSONLines, SplitsOnLineFeedsDroppingCarriageReturns) {
  auto lines = drain(cliJSONLines(Context::background(), readerOf("a\r\n\nb c \r x\n{\"t\":1}")));
  std::vector<std::string> texts;
  for (const auto& l : lines) {
    EXPECT_FALSE(l.err);
    texts.push_back(l.text);
  }
  // Empty lines arrive, inner CRs and spaces stay, the last line needs no line feed.
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "", "b c \r x", "{\"t\":1}"}));
}

TEST(CLIJSONLines, LongLinesGrowTheBufferAndOversizedOnesEndWithAnError) {
  std::string big(200 * 1024, 'x');
  auto ok = drain(cliJSONLines(Context::background(), readerOf(big + "\nnext\n", 1 << 20)));
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_EQ(ok[0].text, big);
  EXPECT_EQ(ok[1].text, "next");

  // 20 MiB without a line end: one error element and the stream ends.
  auto bad = drain(cliJSONLines(Context::background(), readerOf("first\n" + std::string(20 << 20, 'y'), 1 << 20)));
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_EQ(bad[0].text, "first");
  ASSERT_TRUE(bad[1].err);
  EXPECT_NE(bad[1].err->text().find("too long"), std::string::npos);

  // A line of exactly the limit passes, with or without a CR before its line end.
  auto edge = drain(cliJSONLines(Context::background(), readerOf("abcd\r\nefgh\nijklm\n"), 4));
  ASSERT_EQ(edge.size(), 3u);
  EXPECT_EQ(edge[1].text, "efgh");
  EXPECT_TRUE(edge[2].err);
}

TEST(CLIJSONLines, LinesParseAsTheGoRuleParserReadsThem) {
  // Well-formed lines, and the ones only the Go rules take: bad UTF-8 and lone surrogates repaired.
  const std::string cases[] = {R"({"type":"result","total_cost_usd":0.5,"k":1,"k":2})", "{\"t\":\"a\xff\"}",
                               R"({"t":"\ud800x"})"};
  for (const std::string& line : cases) {
    auto fast = parseCLIJSONLine(line);
    auto ruled = parseJSON(line);
    ASSERT_TRUE(fast && ruled) << line;
    EXPECT_EQ(fast->dump(), ruled->dump()) << line;
  }
  EXPECT_EQ(parseCLIJSONLine(R"({"n":-0})")->dump(), R"({"n":0})");  // the one difference, harmless here
  for (const char* bad : {"", "not json", "{\"a\":1} trailing", "{\"n\":1e999}"}) {
    auto r = parseCLIJSONLine(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), parseJSON(bad).error().text());
  }
}

TEST(CLIJSONLines, ReadErrorsEndTheStreamAndCancellationStopsASender) {
  auto failing = [](const Context&, char*, std::size_t) -> Result<std::size_t> { return fail("read |0: bad"); };
  auto lines = drain(cliJSONLines(Context::background(), failing));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].err->text(), "read |0: bad");

  // Nobody receives: the reader fills the queue, then stops when its context ends and closes.
  auto [ctx, cancel] = withCancel(Context::background());
  auto endless = [](const Context&, char* buf, std::size_t) -> Result<std::size_t> {
    buf[0] = '\n';
    return 1;
  };
  auto ch = cliJSONLines(ctx, endless);
  while (ch->size() < kCLILinesQueue) std::this_thread::yield();
  cancel();
  while (!ch->closed()) std::this_thread::yield();
}

TEST(PastedImages, ExtensionByMediaTypeModeAndErrors) {
  TempDir dir;
  const std::string data = base64Encode("\x89PNG....");
  struct Case {
    const char* type;
    const char* ext;
  } cases[] = {{"image/gif", ".gif"},  {"IMAGE/JPEG", ".jpg"}, {"image/jpg", ".jpg"},
               {"image/webp", ".webp"}, {"image/heic", ".png"}, {"", ".png"}};
  for (const auto& tc : cases) {
    auto path = writePastedImageToTmp({data, tc.type}, dir.path());
    ASSERT_TRUE(path) << tc.type;
    const std::string name = path->substr(dir.path().size() + 1);
    EXPECT_TRUE(name.starts_with("qn-paste-")) << name;
    EXPECT_EQ(name.size(), std::string("qn-paste-").size() + 16 + std::strlen(tc.ext)) << name;
    EXPECT_TRUE(name.ends_with(tc.ext)) << name;
    EXPECT_EQ(*fileMode(*path), 0600u);
    EXPECT_EQ(*readFile(*path), "\x89PNG....");
  }
  EXPECT_EQ(*writePastedImageToTmp({"", "image/png"}, dir.path()), "");
  auto bad = writePastedImageToTmp({"not base64!", "image/png"}, dir.path());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("decode base64: ")) << bad.error().text();
  auto unwritable = writePastedImageToTmp({data, "image/png"}, dir.file("missing"));
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().text().starts_with("write " + dir.file("missing") + "/qn-paste-"));

  EXPECT_EQ(pastedImageNote(1, 2, "/tmp/x.png"),
            "\n\n[Attached image 1 of 2 saved to: /tmp/x.png — read that path to view it.]");
}

TEST(ToolOutputText, StringifyShortAndMessageContent) {
  using nlohmann::json;
  EXPECT_EQ(stringifyShort(json()), "");
  EXPECT_EQ(stringifyShort(json::parse(R"([{"type":"text","text":"a"},7,{"text":3},{"text":"b"}])")), "a\nb\n");
  EXPECT_EQ(stringifyShort("plain"), "plain");
  EXPECT_EQ(stringifyShort(json::parse(R"({"k":[1,2]})")), R"({"k":[1,2]})");
  EXPECT_EQ(stringifyShort(std::string(5000, 'z')), std::string(2000, 'z') + "…");

  EXPECT_EQ(messageContentString(json()), "");
  EXPECT_EQ(messageContentString("hi"), "hi");
  EXPECT_EQ(messageContentString(json::binary({'o', 'k'})), "ok");
  EXPECT_EQ(messageContentString(json::parse(R"([{"type":"text","text":"x"}])")), R"([{"text":"x","type":"text"}])");
}

TEST(ToolOutputText, ToolishClaims) {
  for (const char* yes : {"Everything up-to-date", "POST git-receive-pack (123 bytes)", "done [exit: 0]",
                          "[exit: 2]", "$ cd /srv && make", "== Info: Trying 10.0.0.1", "== Info: Connected to x"}) {
    EXPECT_TRUE(containsToolishClaim(yes)) << yes;
  }
  for (const char* no : {"", "All pushed.", "exit 0", "$cd x"}) EXPECT_FALSE(containsToolishClaim(no)) << no;
}

}  // namespace
}  // namespace kelto
