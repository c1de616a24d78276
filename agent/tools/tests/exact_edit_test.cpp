// Occurrence search, similarity, near misses, validation by file type, the error texts and the
// atomic write of exact edits.
#include "tools/exact_edit.hpp"

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;

// A match is reported by the 1-based line on which it begins, and the list keeps one entry per
// match, so a line can appear twice. The caller can therefore take the length of the list as the
// number of matches.
TEST(ExactEditTest, OccurrencesOverlapAndCarryTheirLine) {
  struct Case {
    std::string content;
    std::string oldText;
    std::vector<int> lines;
  };
  const std::vector<Case> cases = {
      {"aaa", "aa", {1, 1}},
      {"x\nfoo\nbar foo\n", "foo", {2, 3}},
      {"a\n\nab\n", "a", {1, 3}},
      {"two\nthree", "o\nt", {1}},
      {"abc", "", {}},
      {"abc", "zz", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(aeditFindOccurrences(c.content, c.oldText), c.lines) << c.content << " / " << c.oldText;
  }
}

// The score is the share of characters in common relative to the longer text, after both are cut
// to 256 code points. An empty side scores 0, even against another empty text.
TEST(ExactEditTest, SimilarityCountsTheFirst256CodePoints) {
  const std::string x256(256, 'x');
  struct Case {
    std::string a;
    std::string b;
    double score;
  };
  // "abc" and "abd" share 2 of 3 characters, and "abcd" and "ab" share 2 of 4. The Hebrew pair
  // shares 3 of 4 letters; counted in bytes it would be 7 of 8, or 0.875. With 300 and 100 letters
  // the longer text is cut first, so the divisor is 256 and not 300.
  const std::vector<Case> cases = {
      {"", "x", 0},
      {"x", "", 0},
      {"", "", 0},
      {"abc", "abc", 1},
      {"abc", "xyz", 0},
      {"abc", "abd", 2.0 / 3},
      {"abcd", "ab", 0.5},
      // Code points, not bytes: the last letters differ but share their first UTF-8 byte.
      {"שלום", "שלוס", 0.75},
      // Only the first 256 characters of each are compared.
      {x256 + "A", x256 + "B", 1},
      {std::string(300, 'x'), std::string(100, 'x'), 100.0 / 256},
  };
  for (const Case& c : cases) {
    // The comparison tolerates a few units in the last place, so a quotient such as 2/3 need not
    // match bit for bit. The cut to 20 bytes keeps the long cases from flooding a failure message.
    EXPECT_DOUBLE_EQ(aeditSimilarity(c.a, c.b), c.score) << c.a.substr(0, 20) << " / " << c.b.substr(0, 20);
  }
}

// Lines of the file are scored against the first line of the old text, both trimmed. Those from
// 0.5 up come back best first, and the last argument caps how many.
TEST(ExactEditTest, NearMissesAreTheBestThreeFromHalfUp) {
  // With a probe of 100 letters, a line of n letters a scores n/100, so the line lengths below are
  // the scores in percent.
  const std::string probe(100, 'a');
  // Scores: 0.49, 1 (after trimming), 0.5, 0.8, 0.6; a blank line in between is not scored.
  const std::string content = std::string(49, 'a') + "\n\t" + probe + "  \n" + std::string(50, 'a') + "\n\n" +
                              std::string(80, 'a') + "\n" + std::string(60, 'a') + "\n";

  auto misses = aeditNearMisses(content, "  " + probe + " \nsecond line", 3);
  ASSERT_EQ(misses.size(), 3u);
  EXPECT_EQ(misses[0].line, 2);
  EXPECT_EQ(misses[0].text, "\t" + probe + "  ");  // the line as it stands
  EXPECT_EQ(misses[0].similarity, 1.0);
  EXPECT_EQ(misses[1].line, 5);
  EXPECT_EQ(misses[1].similarity, 0.8);
  EXPECT_EQ(misses[2].line, 6);

  misses = aeditNearMisses(content, probe, 10);
  ASSERT_EQ(misses.size(), 4u);  // 0.49 is not offered, 0.5 is
  EXPECT_EQ(misses[3].line, 3);
  EXPECT_EQ(misses[3].similarity, 0.5);

  EXPECT_EQ(aeditNearMisses("abc\nabd\n", "abd", 3)[1].similarity, 0.67);
  // A blank first line leaves nothing to compare, so the result is empty even though the probe on
  // the second line is in the file.
  EXPECT_TRUE(aeditNearMisses(content, "   \n" + probe, 3).empty());
}

// The extension picks the check, regardless of case, and .yml counts as YAML. A type without a
// validator yields ok with a "skipped" detail, so ok means that the edit is not refused, not that
// the content was checked.
TEST(ExactEditTest, ValidationByExtension) {
  struct Case {
    std::string path;
    std::string content;
    bool ok;
    std::string detail;
  };
  // An empty .json file is refused, while white space around the value is accepted. The extension
  // is taken from the last path component: the dot in "conf.d" gives Makefile no extension, hence
  // the empty name after "for".
  const std::vector<Case> cases = {
      {"/w/a.json", R"({"a": [1, 2]})", true, "validated (json)"},
      {"/w/A.JSON", " [1] \n", true, "validated (json)"},
      {"/w/a.json", R"({"a":1} x)", false, "invalid JSON: invalid character 'x' after top-level value"},
      {"/w/a.json", "", false, "invalid JSON: unexpected end of JSON input"},
      {"/w/c.yaml", "a: 1\nb: 2\n", true, "validated (yaml, lightweight)"},
      // A tab anywhere fails, even inside a comment.
      {"/w/c.yaml", "a: 1\n# note\twith a tab\n", false, "line 2: tabs are not allowed in YAML; use spaces"},
      {"/w/c.YML", "\tx: 1\n", false, "line 1: tabs are not allowed in YAML; use spaces"},
      {"/w/notes.txt", "{not json", true, "skipped (no validator for .txt)"},
      {"/w/Makefile", "\tall:", true, "skipped (no validator for )"},
      {"/w/conf.d/Makefile", "x", true, "skipped (no validator for )"},
  };
  for (const Case& c : cases) {
    const AeditValidation v = aeditValidate(c.path, c.content);
    EXPECT_EQ(v.ok, c.ok) << c.path << ": " << c.content;
    EXPECT_EQ(v.detail, c.detail) << c.path << ": " << c.content;
  }
}

TEST(ExactEditTest, GoFilesGoThroughGofmtWhenInstalled) {
  const std::string broken = "package main\n\nfunc main() {\n\tx := \n}\n";
  // Without a checker the edit is not refused.
  const AeditValidation none = aeditValidateWith("/w/main.go", broken, std::nullopt);
  // Broken source passes here with the same wording as an unknown file type, so a machine without
  // gofmt can still edit Go files.
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.detail, "skipped (no validator for .go)");

  const std::optional<std::string> gofmt = findGofmt();
  // The skip ends the test body, so it has to stay below the checks that need no gofmt; those run
  // on every machine.
  if (!gofmt) GTEST_SKIP() << "gofmt is not installed (scripts/bootstrap.sh installs golang-go)";

  // Badly formatted but sound source passes.
  AeditValidation v = aeditValidate("/w/main.go", "package main\nfunc main(){ println(1) }");
  EXPECT_TRUE(v.ok) << v.detail;
  EXPECT_EQ(v.detail, "validated (go)");

  // The position 4:5 is the brace after "if": the tab counts as one column. The message carries
  // the path given by the caller.
  v = aeditValidate("/w/main.go", "package main\n\nfunc main() {\n\tif {\n\t}\n}\n");
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(v.detail, "go parse error: /w/main.go:4:5: missing condition in if statement");

  v = aeditValidate("/w/Main.GO", broken);
  EXPECT_FALSE(v.ok);
  // The first error is shown in full and the others are just counted. The path keeps its capitals
  // although the extension was matched without regard to case.
  EXPECT_EQ(v.detail, "go parse error: /w/Main.GO:5:1: expected operand, found '}' (and 3 more errors)");
}

// Whole texts are compared, including the line breaks and the five-space indent of continuation
// lines, so any rewording of an error has to be repeated here.
TEST(ExactEditTest, ErrorTexts) {
  // The count in "2 different places" is the length of the line list, and the lines are printed
  // with spaces, not commas, between them.
  EXPECT_EQ(
      aeditErrNotUnique("/w/a.py", "x", {3, 17}).text(),
      "AEDIT_ERROR: not_unique\nfile: /w/a.py\nmatched_lines: [3 17]\nwhy: old_text appears at 2 different "
      "places. We refuse to guess.\nfix: extend old_text with 1-2 surrounding lines so the snippet is\n     "
      "unique (e.g. include the function signature or the comment\n     above the line you mean).");
  EXPECT_EQ(
      aeditErrValidation("/w/a.json", "invalid JSON").text(),
      "AEDIT_ERROR: validation_failed\nfile: /w/a.json\nwhy: the proposed edit would write a structurally "
      "invalid file.\n     The file on disk was NOT modified.\ndetail: invalid JSON\nfix: re-read the file, "
      "plan a corrected edit that keeps the file\n     parseable, retry.");

  const std::string head =
      "AEDIT_ERROR: not_found\nfile: /w/a.py\nwhy: old_text was not present verbatim. Common causes: "
      "trailing\n"
      "     whitespace, tabs vs spaces, smart quotes, CRLF vs LF.\n";
  const std::string tail =
      "\nfix: re-read the file (file_read), copy the exact bytes you want\n     to replace, retry the edit.";
  // The first line of this old text is blank, so no near misses are looked up, although its second
  // line stands in the file.
  EXPECT_EQ(aeditErrNotFound("/w/a.py", "  \nreturn x", "return x\n").text(),
            head + "(no close matches in file)" + tail);
  EXPECT_EQ(aeditErrNotFound("/w/a.py", "return y", "def f():\n    return x\n\nreturn xy\n").text(),
            head +
                "near matches in current file:\n  line 4 (similarity 0.89): return xy\n  line 2 (similarity "
                "0.88):     return x" +
                tail);
}

class AtomicWriteTest : public ::testing::Test {
 protected:
  // stat follows links, so for a link this is the mode of its target. The mask drops the file type
  // and leaves the permission bits.
  mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }
  // Temporary files left anywhere in the test's folders.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      // The prefix must match the one the writer gives its temporary files, or this search would
      // find nothing whatever was left behind. FailuresLeaveNoTemporaryFile sees the same prefix
      // in an error text.
      if (e.path().filename().string().starts_with(".aedit-")) out.push_back(e.path().string());
    }
    return out;
  }

  testing::TempDir dir_;
};

// The write renames a temporary file over the target, so the old mode survives only if it is
// carried over to the new file.
TEST_F(AtomicWriteTest, KeepsTheModeAndGivesNewFiles0644) {
  const std::string script = dir_.file("run.sh");
  testing::writeTestFile(script, "#!/bin/sh\necho old\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  ASSERT_TRUE(aeditAtomicWrite(script, "#!/bin/sh\necho new\n"));
  EXPECT_EQ(testing::readTestFile(script), "#!/bin/sh\necho new\n");
  EXPECT_EQ(modeOf(script), 0755u);

  const std::string fresh = dir_.file("fresh.txt");
  ASSERT_TRUE(aeditAtomicWrite(fresh, ""));
  EXPECT_EQ(testing::readTestFile(fresh), "");
  EXPECT_EQ(modeOf(fresh), 0644u);
  EXPECT_TRUE(leftovers().empty());
}

// A rename onto the link's own path would replace the link with a regular file, so the chain has
// to be resolved before the temporary file is renamed.
TEST_F(AtomicWriteTest, ASymbolicLinkStaysALinkAndItsTargetChanges) {
  fs::create_directories(dir_.file("real"));
  fs::create_directories(dir_.file("links"));
  const std::string target = dir_.file("real/conf.txt");
  testing::writeTestFile(target, "old\n");
  // 0600 differs from the 0644 of new files, so the mode check below can tell a kept mode from a
  // default one.
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  // A relative link, through a second link: the chain is followed to its end.
  fs::create_symlink("../real/conf.txt", dir_.file("links/first"));
  // Relative links resolve from the folder that holds them: "first" leads to links/first, and that
  // one to real/conf.txt.
  fs::create_symlink("first", dir_.file("links/second"));

  ASSERT_TRUE(aeditAtomicWrite(dir_.file("links/second"), "new\n"));
  EXPECT_TRUE(fs::is_symlink(dir_.file("links/second")));
  EXPECT_TRUE(fs::is_symlink(dir_.file("links/first")));
  EXPECT_EQ(fs::read_symlink(dir_.file("links/first")), "../real/conf.txt");
  EXPECT_EQ(testing::readTestFile(target), "new\n");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AtomicWriteTest, FailuresLeaveNoTemporaryFile) {
  // The parent folder does not exist and is not created, so the write already fails at its
  // temporary file.
  auto st = aeditAtomicWrite(dir_.file("missing/a.txt"), "x");
  ASSERT_FALSE(st);
  // rfind with start 0 yields 0 exactly when the text begins with the given string. The rest of
  // the temporary name and the system's reason are left open.
  EXPECT_EQ(st.error().text().rfind("create tmp: open " + dir_.file("missing/.aedit-"), 0), 0u)
      << st.error().text();

  // A folder in the file's place: the rename fails and the folder stays.
  fs::create_directories(dir_.file("sub/inner"));
  // Here the temporary file is created and the later rename fails, so this case needs the clean-up
  // that the first one does not.
  st = aeditAtomicWrite(dir_.file("sub"), "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("rename tmp -> " + dir_.file("sub") + ": rename ", 0), 0u)
      << st.error().text();
  EXPECT_TRUE(fs::is_directory(dir_.file("sub/inner")));
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace kelto
