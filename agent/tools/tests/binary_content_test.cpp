// Binary content, the streamed scan agreeing with the one-piece check, and the binary handling of
// file reads: image copies up to the vision limit and the refusals with the sniffed type.
#include "tools/binary_content.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "core/config.hpp"
#include "support/temp_dir.hpp"
#include "tools/tests/image_fixtures.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

// Checks how content is judged binary and what a file read makes of it. The same rule is tried on
// whole strings and through BinaryScan in two pieces, which must agree wherever the cut falls.
// readBinaryFile is then run with bytes handed in directly, so the paths in its messages need not
// exist; the one thing on disk is the image copy in a temporary workspace, and the tests count
// those copies to show that refusals save nothing.
TEST(BinaryFileContent, JudgesTheWholeContent) {
  struct Case {
    std::string bytes;
    bool binary;
  };
  // "%PDF" without its hyphen and "PK\x05\x06" are text, so the signatures must match in full. The
  // last case has its one bad byte after 100000 good ones, which a check of the start alone would
  // miss. The string with a zero byte needs its explicit length to keep what follows the zero.
  const std::vector<Case> cases = {
      {"", false},
      {"plain text\n", false},
      {"שלום, עולם", false},
      {std::string("a\0b", 3), true},
      {"caf\xe9 cr\xe8me", true},  // Latin-1: not UTF-8
      {"\xe2\x82", true},          // a character cut at the end
      {"%PDF-1.7\n", true},
      {"%PDF", false},
      {"PK\x03\x04text", true},
      {"PK\x05\x06", false},
      {std::string(100000, 'x') + "\xff", true},
  };
  for (const Case& c : cases) EXPECT_EQ(binaryFileContent(c.bytes), c.binary) << c.bytes;
}

TEST(BinaryFileContent, PiecesGiveTheSameAnswerWhereverTheyAreCut) {
  const std::vector<std::string> inputs = {"a€b€c",  "PK\x03\x04",  "%PDF-", "ok\xf0\x9f\x98\x80",
                                           "x\xe9y", "\xf0\x9f\x98"};
  for (const std::string& in : inputs) {
    // Both ends are included, so an empty first piece and an empty second piece are tried as well.
    for (std::size_t cut = 0; cut <= in.size(); ++cut) {
      BinaryScan scan;
      scan.feed(in.substr(0, cut));
      // With "a€b€c" cut at 2, the first piece ends in the first of the three bytes of "€". The
      // scan has to carry that over and must not call it invalid; a signature such as "PK\x03\x04"
      // can be split in the same way.
      scan.feed(in.substr(cut));
      EXPECT_EQ(scan.binary(), binaryFileContent(in)) << in << " cut at " << cut;
    }
  }
}

class ReadBinaryFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = *config();
    Config c = saved_;
    c.workspaceDir = dir_.file("ws");
    publishConfig(c);
  }
  void TearDown() override { publishConfig(saved_); }

  std::vector<fs::path> copies() const {
    std::vector<fs::path> out;
    // The folder does not exist until a copy is saved, and directory_iterator would throw on it,
    // so its absence counts as no copies.
    if (!fs::exists(dir_.file("ws/screenshots"))) return out;
    for (const auto& e : fs::directory_iterator(dir_.file("ws/screenshots"))) out.push_back(e.path());
    return out;
  }

  Config saved_;
  testing::TempDir dir_;
};

TEST_F(ReadBinaryFileTest, AnImageUpToTheVisionLimitIsCopiedAndLinked) {
  std::string png = testing::pngImage(3, 2);
  // Zero bytes after the image bring it to exactly the limit, 2 MiB or 2097152 bytes, and the
  // sniffed type still comes from its start.
  png.resize(kVisionImageLimit, '\0');
  const BinaryFileRead r = readBinaryFile("/data/shot.png", png);
  ASSERT_TRUE(r.handled);
  ASSERT_TRUE(r.result) << r.result.error().text();
  // The file name is generated, so just its shape is checked: 36 hex digits and dashes.
  // MatchesRegex must fit the whole text, so nothing may follow the link.
  EXPECT_THAT(*r.result, MatchesRegex("Image read from \"/data/shot.png\" \\(image/png, 2097152 bytes\\)\\.\n"
                                      "!\\[File image\\]\\(/ui/api/wsfile\\?path=screenshots/"
                                      "mcp-[0-9a-f-]{36}\\.png\\)"));
  const auto saved = copies();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(*readFile(saved[0].string()), png);
  EXPECT_EQ(*fileMode(saved[0].string()), 0600u);

  // One byte more is over the limit. The read still counts as handled, so the caller gets the
  // error and does not go on to treat the image as text.
  png.push_back('\0');
  const BinaryFileRead over = readBinaryFile("/data/shot.png", png);
  ASSERT_TRUE(over.handled);
  ASSERT_FALSE(over.result);
  EXPECT_EQ(over.result.error().text(),
            "image \"/data/shot.png\" exceeds the 2 MiB vision limit; resize it before reading");
  EXPECT_EQ(copies().size(), 1u);
}

TEST_F(ReadBinaryFileTest, OtherBinaryContentIsRefusedWithItsSniffedType) {
  struct Case {
    std::string bytes;
    std::string want;  // empty: not handled
  };
  // The Latin-1 text is sniffed as text/plain and still refused, because its bytes are not UTF-8;
  // the same words in UTF-8 are left unhandled. An SVG is text as well, so it is neither copied
  // nor refused.
  const std::vector<Case> cases = {
      {"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n",
       "\"/d/f\" is a binary file (application/pdf, 23 bytes). Use a format-specific extractor; binary bytes "
       "cannot be read as text"},
      {"na\xefve caf\xe9\n",
       "\"/d/f\" is a binary file (text/plain; charset=utf-8, 11 bytes). Use a format-specific extractor; "
       "binary bytes cannot be read as text"},
      {std::string("text\0", 5),
       "\"/d/f\" is a binary file (application/octet-stream, 5 bytes). Use a format-specific extractor; "
       "binary bytes cannot be read as text"},
      {"naïve café\n", ""},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", ""},
  };
  for (const Case& c : cases) {
    const BinaryFileRead r = readBinaryFile("/d/f", c.bytes);
    // When handled is false the result carries no answer, so it is not looked at.
    EXPECT_EQ(r.handled, !c.want.empty()) << c.bytes;
    if (r.handled) {
      ASSERT_FALSE(r.result) << c.bytes;
      EXPECT_EQ(r.result.error().text(), c.want);
    }
  }
  EXPECT_TRUE(copies().empty());
}

}  // namespace
}  // namespace kelto
