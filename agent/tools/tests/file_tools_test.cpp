// file_read, file_write and file_list on real files: the text cut, binary content anywhere in a
// large file, modes, listings, and the file system's own errors.
#include "tools/file_tools.hpp"

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "core/config.hpp"
#include "support/peak_memory.hpp"
#include "support/temp_dir.hpp"
#include "tools/tests/image_fixtures.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string pathArg(const std::string& path) { return nlohmann::json{{"path", path}}.dump(); }

class FileToolsTest : public ::testing::Test {
 protected:
  // The workspace is moved into the test's folder, so that what a tool stores there stays out of
  // the real one. The umask belongs to the whole process and is fixed at 022 because the tests
  // compare exact modes; TearDown puts both back.
  void SetUp() override {
    saved_ = *config();
    Config c = saved_;
    c.workspaceDir = dir_.file("ws");
    publishConfig(c);
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
    publishConfig(saved_);
  }

  // Returns the full path so that a call can stand inside another one. It uses EXPECT because a
  // fatal assertion cannot be used in a function that returns a value.
  std::string place(const std::string& name, const std::string& bytes, mode_t mode = 0644) {
    const std::string path = dir_.file(name);
    EXPECT_TRUE(atomicWriteFile(path, bytes, mode));
    return path;
  }

  Config saved_;
  testing::TempDir dir_;
  mode_t oldMask_ = 0;
};

TEST_F(FileToolsTest, ReadReturnsTextUpToTheCut) {
  // The cut counts bytes: here it splits a two-byte character, whose first byte stays.
  const std::string exact(100000, 'a');
  // 99,999 bytes plus the two of "é" make 100,001, one more than the cut allows.
  const std::string longer = std::string(99999, 'a') + "é";
  struct Case {
    std::string content;
    std::string want;
  };
  // Exactly 100,000 bytes come back without the marker, so the marker means that something was
  // really dropped. In the last case the text before it ends in half a character and is not valid
  // UTF-8.
  const std::vector<Case> cases = {
      {"", ""},
      {"naïve\n", "naïve\n"},
      {exact, exact},
      {longer, longer.substr(0, 100000) + "\n... (truncated)"},
  };
  for (const Case& c : cases) {
    auto r = executeFileRead(Context::background(), pathArg(place("f.txt", c.content)));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.want) << c.content.size();
  }
}

TEST_F(FileToolsTest, ReadScansAllOfALargeFileForBinaryContent) {
  // 40 MiB of text whose last byte is Latin-1: refused with the whole size, and the file is never
  // held whole meanwhile.
  const std::string path = dir_.file("big.txt");
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string mib(1 << 20, 'x');
    // The last block is one byte short to make room for the byte written after the loop, so the
    // size is exactly 40 * 1,048,576 = 41,943,040, the number in the error.
    for (int i = 0; i < 40; ++i) std::fwrite(mib.data(), 1, mib.size() - (i == 39 ? 1 : 0), f);
    // In UTF-8 this byte opens a three-byte character, and nothing follows it. A check of the
    // beginning alone would take the file for text.
    std::fputc(0xe9, f);
    ASSERT_EQ(std::fclose(f), 0);
  }
  // The peak is a high-water mark, so the difference is what the read added to it. Holding the
  // file whole would add about 40 MiB, far over the 16 allowed below.
  const std::uint64_t before = testing::peakResidentBytes();
  auto r = executeFileRead(Context::background(), pathArg(path));
  const std::uint64_t rise = testing::peakResidentBytes() - before;
  ASSERT_FALSE(r);
  // The message still names a text type, so the refusal rests on the scan of the bytes and not on
  // that type.
  EXPECT_EQ(r.error().text(), "\"" + path +
                                  "\" is a binary file (text/plain; charset=utf-8, 41943040 bytes). Use a "
                                  "format-specific extractor; binary bytes cannot be read as text");
  EXPECT_LT(rise, std::uint64_t{16} << 20);

  // An image past the vision limit is refused by its size, not copied.
  std::string png = testing::pngImage(1, 1);
  // Padding after a valid image keeps its header recognisable and brings the file to one byte over
  // 2 MiB.
  png.resize((2 << 20) + 1, '\0');
  auto image = executeFileRead(Context::background(), pathArg(place("big.png", png)));
  ASSERT_FALSE(image);
  EXPECT_THAT(image.error().text(), HasSubstr("exceeds the 2 MiB vision limit"));
  // The folder must not even exist: the size is checked before anything is stored in the
  // workspace.
  EXPECT_FALSE(fs::exists(dir_.file("ws/screenshots")));
}

TEST_F(FileToolsTest, ReadFailuresAreTheFileSystemsErrors) {
  fs::create_directory(dir_.file("folder"));
  struct Case {
    std::string input;
    std::string want;
  };
  // The first word tells which step failed: a missing file fails at open, a folder only at read.
  // Arguments that are no object are refused before any file is touched.
  const std::vector<Case> cases = {
      {pathArg(dir_.file("missing")), "open " + dir_.file("missing") + ": No such file or directory"},
      {pathArg(dir_.file("folder")), "read " + dir_.file("folder") + ": Is a directory"},
      {"[1]", "tool arguments must be a JSON object, not array"},
  };
  for (const Case& c : cases) {
    auto r = executeFileRead(Context::background(), c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().text(), c.want);
  }
  auto wrongType = executeFileRead(Context::background(), R"({"path":true})");
  ASSERT_FALSE(wrongType);
  // Only the member's name is required here, which leaves the wording of the type error free.
  EXPECT_THAT(wrongType.error().text(), HasSubstr("path"));
}

// Missing parent folders are created on the way, and an existing file keeps its permissions when
// its content is replaced.
TEST_F(FileToolsTest, WriteCreatesParentsAndKeepsAnExistingFilesMode) {
  const std::string nested = dir_.file("a/b/c.txt");
  auto r = executeFileWrite(nlohmann::json{{"Path", nested}, {"CONTENT", "héllo"}}.dump());
  ASSERT_TRUE(r) << r.error().text();
  // The count is in bytes: "héllo" has five letters, but "é" takes two bytes.
  EXPECT_EQ(*r, "Written 6 bytes to " + nested);
  EXPECT_EQ(*readFile(nested), "héllo");
  EXPECT_EQ(*fileMode(nested), 0644u);
  EXPECT_EQ(*fileMode(dir_.file("a/b")), 0755u);

  // The old content is longer than the new, so a write that did not shorten the file would leave a
  // visible tail. The mode 0600 differs from the 0644 of new files.
  const std::string secret = place("secret.txt", "old and longer", 0600);
  r = executeFileWrite(nlohmann::json{{"path", secret}, {"content", "new"}}.dump());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*readFile(secret), "new");
  EXPECT_EQ(*fileMode(secret), 0600u);

  // Missing content counts as empty: the call succeeds and empties the file, so a caller that
  // forgets the member loses what was there.
  r = executeFileWrite(nlohmann::json{{"path", secret}}.dump());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "Written 0 bytes to " + secret);
  EXPECT_EQ(*fileSize(secret), 0u);

  // A regular file stands where a parent folder is needed. The error names that file, not the path
  // asked for.
  auto blocked = executeFileWrite(nlohmann::json{{"path", secret + "/x.txt"}, {"content", "x"}}.dump());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), "mkdir " + secret + ": Not a directory");
}

TEST_F(FileToolsTest, ListShowsEachEntryItselfSortedByName) {
  fs::create_directories(dir_.file("list/sub"));
  place("list/b.txt", "12345");
  place("list/A.md", "");
  // The link points to a folder but is listed with "-" and not "d", because entries are described
  // without following links.
  fs::create_directory_symlink(dir_.file("list/sub"), dir_.file("list/link"));
  // Sizes are padded to eight columns. That of a folder depends on the file system, so the
  // expected text takes it from the disk at run time.
  auto r = executeFileList(pathArg(dir_.file("list")));
  ASSERT_TRUE(r) << r.error().text();
  // A link shows its own size, the length of the path it holds.
  EXPECT_EQ(*r, fmt::format("-        0 A.md\n-        5 b.txt\n- {:8} link\nd {:8} sub\n",
                            dir_.file("list/sub").size(), *fileSize(dir_.file("list/sub"))));

  fs::create_directory(dir_.file("empty"));
  auto empty = executeFileList(pathArg(dir_.file("empty")));
  ASSERT_TRUE(empty) << empty.error().text();
  // An empty folder is a success with empty text, which keeps it apart from the missing folder
  // below.
  EXPECT_EQ(*empty, "");

  auto missing = executeFileList(pathArg(dir_.file("nope")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + dir_.file("nope") + ": No such file or directory");
  // Listing a regular file fails at open, with the path in the error, instead of showing that file
  // as a single entry.
  auto file = executeFileList(pathArg(dir_.file("list/b.txt")));
  ASSERT_FALSE(file);
  EXPECT_THAT(file.error().text(), StartsWith("open " + dir_.file("list/b.txt") + ": Not a directory"));
}

}  // namespace
}  // namespace kelto
