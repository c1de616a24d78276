// edit_file: argument decoding, the one replacement and its size line, and refusals that leave
// the file as it was with no temporary file beside it.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/temp_dir.hpp"
#include "tools/file_tools.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class FileEditTest : public ::testing::Test {
 protected:
  // Folds success and failure into one string so that a test can compare either; the "ERROR "
  // prefix keeps a refusal from being taken for a result line.
  std::string edit(const std::string& path, const std::string& oldText, const std::string& newText) {
    auto r = executeFileEdit(Context::background(), dumpJSON(Json{{"path", path}, {"old_text", oldText}, {"new_text", newText}}));
    return r ? *r : "ERROR " + r.error().text();
  }
  // Looks at the top level of the folder, which is enough because the tests here put their files
  // directly in it.
  bool tempFilesLeft() {
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      if (e.path().filename().string().starts_with(".aedit-")) return true;
    }
    return false;
  }

  testing::TempDir dir_;
};

TEST_F(FileEditTest, ReplacesTheOneOccurrence) {
  const std::string path = dir_.file("app.py");
  testing::writeTestFile(path, "def f():\n    return 1\n");
  // The first line has 9 bytes and the second 13, which makes 22; "42" adds one.
  EXPECT_EQ(edit(path, "return 1", "return 42"), "Replaced in " + path + " (22 bytes -> 23 bytes)");
  EXPECT_EQ(testing::readTestFile(path), "def f():\n    return 42\n");

  // An empty replacement deletes the snippet; member names match regardless of case.
  auto r = executeFileEdit(Context::background(), dumpJSON(Json{{"Path", path}, {"OLD_TEXT", "    return 42\n"}}));
  ASSERT_TRUE(r) << r.error().text();
  // The snippet removed is 14 bytes long with its line break, so 23 bytes become the 9 of the
  // first line. The absent new_text counted as empty.
  EXPECT_EQ(*r, "Replaced in " + path + " (23 bytes -> 9 bytes)");
  EXPECT_EQ(testing::readTestFile(path), "def f():\n");
}

// The cases share two files and run in sequence, so the checks after the loop cover every refusal
// at once.
TEST_F(FileEditTest, RefusalsChangeNothing) {
  const std::string text = dir_.file("t.txt");
  const std::string json = dir_.file("a.json");
  testing::writeTestFile(text, "aaa\nbb\n");
  testing::writeTestFile(json, "{\"a\": 1}\n");
  struct Case {
    std::string input;
    std::string errorStart;
  };
  const std::vector<Case> cases = {
      {dumpJSON(Json{{"path", text}, {"old_text", ""}, {"new_text", "x"}}), "path and old_text are required"},
      {dumpJSON(Json{{"old_text", "aaa"}}), "path and old_text are required"},
      {dumpJSON(Json{{"path", text}, {"old_text", 7}}), "invalid params: "},
      {"null", "invalid params: "},
      {"[1]", "invalid params: "},
      {dumpJSON(Json{{"path", dir_.file("none.txt")}, {"old_text", "a"}}),
       "read " + dir_.file("none.txt") + ": open " + dir_.file("none.txt") + ": "},
      {dumpJSON(Json{{"path", text}, {"old_text", "aa"}, {"new_text", "b"}}),
       "AEDIT_ERROR: not_unique\nfile: " + text + "\nmatched_lines: [1 1]\n"},
      {dumpJSON(Json{{"path", text}, {"old_text", "ccc"}}), "AEDIT_ERROR: not_found\nfile: " + text + "\n"},
      {dumpJSON(Json{{"path", json}, {"old_text", "1}"}, {"new_text", "1,}"}}),
       "AEDIT_ERROR: validation_failed\nfile: " + json + "\n"},
  };
  for (const Case& c : cases) {
    auto r = executeFileEdit(Context::background(), c.input);
    // The streamed *r is evaluated only if the assertion fails, which is when r holds a value.
    ASSERT_FALSE(r) << c.input << " -> " << *r;
    // Only the start is compared, as the endings hold the system's or the decoder's own words.
    EXPECT_TRUE(r.error().text().starts_with(c.errorStart)) << c.input << " -> " << r.error().text();
  }
  EXPECT_EQ(testing::readTestFile(text), "aaa\nbb\n");
  EXPECT_EQ(testing::readTestFile(json), "{\"a\": 1}\n");
  EXPECT_FALSE(tempFilesLeft());
}

}  // namespace
}  // namespace kelto
