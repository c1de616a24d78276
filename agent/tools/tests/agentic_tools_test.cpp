// grep, glob, multi_edit and file_read_lines over real folders: the walk's order and skipped
// folders, the size, binary and line limits, the pattern rules and the all-or-nothing edits.
#include "tools/agentic_tools.hpp"

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/config.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::writeTestFile;

// Drives the search, edit and line-reading tools with JSON arguments on files in a temporary
// workspace and compares the text they return. Success and failure are folded into one string,
// errors with an "ERROR " prefix, so both can be checked by the same comparison. The fixture
// publishes a config whose workspaceDir is the temporary folder, which is what relative paths
// resolve against, and puts the saved config back afterwards. Tests first lay out files, setting
// their times where the order of results depends on them, then call a tool and check both its text
// and, for edits, what is left on disk.
std::string textOf(const Result<std::string>& r) { return r ? *r : "ERROR " + r.error().text(); }

class AgenticToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = *config();
    Config c = saved_;
    c.workspaceDir = ws_.path();
    publishConfig(c);
  }
  // Must run before ws_ is destroyed with the fixture, or later tests would see a published
  // workspace that is gone.
  void TearDown() override { publishConfig(saved_); }

  // A file under the workspace, its folders made.
  std::string put(const std::string& rel, const std::string& content) {
    // The absolute path is returned because the tools' messages show it, even when the argument
    // was relative.
    const std::string path = ws_.file(rel);
    fs::create_directories(fs::path(path).parent_path());
    writeTestFile(path, content);
    return path;
  }
  // Fixed times make a newest-first order independent of how fast the files were written.
  // AT_SYMLINK_NOFOLLOW would set the time of a link itself, not of its target.
  static void setMtime(const std::string& path, time_t sec) {
    const timespec times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  std::string grep(const Json& args) { return textOf(executeGrep(Context::background(), dumpJSON(args))); }
  std::string glob(const Json& args, const std::string& base) {
    return textOf(executeGlobAt(Context::background(), dumpJSON(args), base));
  }
  // Sorted because directory_iterator gives no fixed order. Hidden names are included, so a
  // leftover temporary file would show.
  std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  Config saved_;
  testing::TempDir ws_;
};

TEST_F(AgenticToolsTest, ResolvesPathsAgainstTheWorkspace) {
  const std::string ws = ws_.path();
  EXPECT_EQ(resolveAgenticPath(""), ws);
  // An absolute path comes back untouched, ".." included; the relative ones below are joined to
  // the workspace and normalised, which also drops the trailing slash and lets ".." climb out.
  EXPECT_EQ(resolveAgenticPath("/etc/../x"), "/etc/../x");
  EXPECT_EQ(resolveAgenticPath("a/./b/"), ws + "/a/b");
  EXPECT_EQ(resolveAgenticPath("../up"), fs::path(ws).parent_path().string() + "/up");
}

TEST_F(AgenticToolsTest, GlobPatterns) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  // "*x*y*z" on "axbyczz" needs the last star to take "cz": a matcher that settles for the first
  // "z" would stop one character short and fail. "é" is two bytes in UTF-8, so a bytewise "?"
  // would fail too.
  const std::vector<Case> cases = {
      {"*.go", "x.go", true},
      {"*.go", "a/x.go", false},  // one element only
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"?", "é", true},  // one character, not one byte
      {"*", "", true},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"*x*y*z", "axbyczz", true},
      {"*x*y*z", "axbycz/z", false},
      // Malformed patterns match nothing, not even their own text.
      {"[", "[", false},
      {"a[", "a[", false},
      {"[]]", "]", false},
      {"[a-]", "a", false},
      {"x\\", "x\\", false},
      // "**" spans folders; "**/" may also be nothing.
      {"**/*.go", "x.go", true},
      {"**/*.go", "a/b/x.go", true},
      {"**/*.go", "a/b/xgo", false},  // "." is literal
      {"docs/**/*.md", "docs/x.md", true},
      {"docs/**/*.md", "docs/a/b/x.md", true},
      {"docs/**/*.md", "other/docs/x.md", false},
      {"a/**", "a/b/c", true},
      {"**/x?", "d/xy", true},
      {"**/x?", "d/x/y", false},
      {"**/(x", "d/(x", false},  // does not compile
      {"**/x+", "d/xxx", true},  // other characters keep their regular-expression meaning
  };
  for (const Case& c : cases) EXPECT_EQ(globMatch(c.pattern, c.name), c.want) << c.pattern << " ~ " << c.name;
}

TEST_F(AgenticToolsTest, GrepFindsLinesWithWorkspaceRelativePaths) {
  put("w/x.txt", "one\ntwo\na needle here\n");
  put("w/sub/y.txt", "needle\n");
  put("w/A.txt", "NEEDLE\n");
  // The first search names the folder as "w" and the second by this absolute path; heading and
  // result paths must come out the same.
  const std::string root = ws_.file("w");
  EXPECT_EQ(grep({{"pattern", "needle"}, {"path", "w"}}),
            "Found 2 match(es) for \"needle\" under " + root +
                ":\nw/sub/y.txt:1: needle\nw/x.txt:3: a needle here");
  // Byte order of names, depth first: "A.txt" before "sub" before "x.txt".
  EXPECT_EQ(grep({{"pattern", "needle"}, {"path", root}, {"ignore_case", true}}),
            "Found 3 match(es) for \"needle\" under " + root +
                ":\nw/A.txt:1: NEEDLE\nw/sub/y.txt:1: needle\nw/x.txt:3: a needle here");
  // One file as the root.
  EXPECT_EQ(grep({{"pattern", "t.o"}, {"path", "w/x.txt"}}),
            "Found 1 match(es) for \"t.o\" under " + root + "/x.txt:\nw/x.txt:2: two");
  // The pattern is quoted in the message, so a quote inside it appears escaped.
  EXPECT_EQ(grep({{"pattern", "absent\"q"}, {"path", "w"}}),
            "(no matches for \"absent\\\"q\" under " + root + ")");

  // Outside the workspace the path climbs out of it.
  testing::TempDir other;
  writeTestFile(other.file("o.txt"), "needle\n");
  // Computed from the two temporary paths, whose names differ from run to run; it starts with ".."
  // because the folder is not under the workspace.
  const std::string rel = fs::path(other.path()).lexically_relative(ws_.path()).string();
  EXPECT_EQ(grep({{"pattern", "needle"}, {"path", other.path()}}),
            "Found 1 match(es) for \"needle\" under " + other.path() + ":\n" + rel + "/o.txt:1: needle");
}

TEST_F(AgenticToolsTest, GrepSkipsLargeBinaryAndDependencyFilesButNotItsRoot) {
  // "needle\n" is 7 bytes, so with this filler the first file has exactly 5 × 1024 × 1024 =
  // 5242880 bytes.
  const std::string limit(5 * 1024 * 1024 - 7, 'x');
  put("t/big_ok.txt", "needle\n" + limit);          // exactly 5 MiB
  put("t/big_over.txt", "needle\n" + limit + "x");  // one byte more
  std::string late(9001, 'a'), early(100, 'a');
  // A zero byte at 9000 lies beyond the part that is sniffed, so that file is searched as text;
  // the one at 50 makes its file binary.
  late[9000] = '\0';  // past the sniffed start
  early[50] = '\0';
  put("t/late_zero.bin", late + "\nneedle\n");
  put("t/early_zero.bin", early + "\nneedle\n");
  put("t/node_modules/m.txt", "needle\n");
  put("t/.git/config", "needle\n");
  // A skipped folder name counts at any depth, not just directly below the root.
  put("t/deep/dist/d.txt", "needle\n");
  ASSERT_EQ(fs::file_size(ws_.file("t/big_ok.txt")), 5u * 1024 * 1024);
  // Entries that cannot be read as files are passed over: a link to nothing, and a pipe, also
  // through a link, whose read would wait for a writer forever.
  fs::create_symlink(ws_.file("t/gone"), ws_.file("t/dangling"));
  ASSERT_EQ(::mkfifo(ws_.file("t/pipe").c_str(), 0600), 0);
  fs::create_symlink(ws_.file("t/pipe"), ws_.file("t/pipe_link"));

  EXPECT_EQ(grep({{"pattern", "needle"}, {"path", "t"}}),
            "Found 2 match(es) for \"needle\" under " + ws_.file("t") +
                ":\nt/big_ok.txt:1: needle\nt/late_zero.bin:2: needle");

  // A search rooted at a folder that would be skipped below a root still searches it.
  put("build/out.txt", "needle\n");
  put("build/dist/inner.txt", "needle\n");
  // The exception is for the root alone: build/dist below it is still skipped.
  EXPECT_EQ(grep({{"pattern", "needle"}, {"path", "build"}}),
            "Found 1 match(es) for \"needle\" under " + ws_.file("build") + ":\nbuild/out.txt:1: needle");
}

TEST_F(AgenticToolsTest, GrepLinesPatternsAndLimits) {
  put("g/long.txt", std::string(600, 'z') + "\n");
  // 600 hits on one line count as one match, since lines are counted. The line is cut to 500
  // characters and marked with an ellipsis.
  EXPECT_EQ(grep({{"pattern", "z"}, {"path", "g/long.txt"}}),
            "Found 1 match(es) for \"z\" under " + ws_.file("g/long.txt") +
                ":\ng/long.txt:1: " + std::string(500, 'z') + "…");

  // Each line is matched on its own: anchors hold at line ends, no match spans lines, and the
  // final newline leaves one more, empty, line.
  put("g/lines.txt", "ab\r\nb\na\nb c\n");
  struct Case {
    const char* pattern;
    std::string want;  // the result lines
  };
  const std::vector<Case> cases = {
      {"^b", "g/lines.txt:2: b\ng/lines.txt:4: b c"},
      {"b$", "g/lines.txt:2: b"},  // "\r" is part of line 1
      {"a\\sb", ""},
      {"\\Ab", "g/lines.txt:2: b\ng/lines.txt:4: b c"},
      {"(?m)^b", "g/lines.txt:2: b\ng/lines.txt:4: b c"},
      {"^$", "g/lines.txt:5: "},
      {"c\\b", "g/lines.txt:4: b c"},
  };
  for (const Case& c : cases) {
    const std::string got = grep({{"pattern", c.pattern}, {"path", "g/lines.txt"}});
    if (c.want.empty()) {
      EXPECT_TRUE(got.starts_with("(no matches")) << c.pattern << ": " << got;
    } else {
      // Drops the heading up to the first newline, leaving the result lines.
      EXPECT_EQ(got.substr(got.find('\n') + 1), c.want) << c.pattern;
    }
  }

  // path_glob on the base name, else on the path below the root; folders are never filtered.
  put("p/a/b/x.go", "needle\n");
  put("p/a/b/y.txt", "needle\n");
  put("p/a/c/z.go", "needle\n");
  auto files = [&](const std::string& pathGlob) {
    const std::string got = grep({{"pattern", "needle"}, {"path", "p"}, {"path_glob", pathGlob}});
    // A text that starts with "(" is the no-match message, reported here as an empty list.
    return got.starts_with("(") ? "" : got.substr(got.find('\n') + 1);
  };
  EXPECT_EQ(files("*.go"), "p/a/b/x.go:1: needle\np/a/c/z.go:1: needle");
  EXPECT_EQ(files("a/*/z.go"), "p/a/c/z.go:1: needle");
  EXPECT_EQ(files("a/*.go"), "");
  // A malformed path_glob filters out every file; it is not reported as an error.
  EXPECT_EQ(files("["), "");

  // The cap stops the walk at once and says so.
  put("m/1.txt", "hit\nhit\nhit\n");
  put("m/2.txt", "hit\n");
  // The cap is reached inside the first file, so its third hit and 2.txt are left out, and the
  // count is of the lines shown, not of all hits.
  EXPECT_EQ(
      grep({{"pattern", "hit"}, {"path", "m"}, {"max_results", 2}}),
      "Found 2 match(es) for \"hit\" under " + ws_.file("m") +
          ":\n(capped at 2 — narrow the pattern or path_glob to see more)\nm/1.txt:1: hit\nm/1.txt:2: hit");
  // A very large max_results is accepted; all four hits, three and one, are found.
  EXPECT_EQ(grep({{"pattern", "hit"}, {"path", "m"}, {"max_results", 9000}}).substr(0, 16),
            "Found 4 match(es");

  EXPECT_EQ(grep({{"pattern", ""}}), "ERROR pattern is required");
  EXPECT_EQ(grep({{"pattern", "a("}}).substr(0, 20), "ERROR invalid regex:");
  // "[1]" is valid JSON but not an object, so decoding the parameters is what fails.
  EXPECT_EQ(textOf(executeGrep(Context::background(), "[1]")).substr(0, 21), "ERROR invalid params:");
}

TEST_F(AgenticToolsTest, GlobListsNewestFirstWithinTheLimit) {
  const std::string base = ws_.file("proj");
  // d3 gets the newest time, 1003, and d0 the oldest of the four, the reverse of their order by
  // name. top.txt, at 500, has to come last.
  for (int i = 0; i < 4; ++i) setMtime(put("proj/d" + std::to_string(i) + "/f.txt", "x"), 1000 + i);
  setMtime(put("proj/top.txt", "x"), 500);
  // Written with the current time, so it would head the list if node_modules were walked.
  put("proj/node_modules/n.txt", "x");
  put("proj/keep.md", "x");

  EXPECT_EQ(glob({{"pattern", "**/*.txt"}}, base),
            "5 match(es) for **/*.txt:\nd3/f.txt\nd2/f.txt\nd1/f.txt\nd0/f.txt\ntop.txt");
  EXPECT_EQ(glob({{"pattern", "*.txt"}}, base), "1 match(es) for *.txt:\ntop.txt");
  // Exactly max_results matches are all shown; one more and the note says the list was cut.
  EXPECT_EQ(glob({{"pattern", "d*/f.txt"}, {"max_results", 4}}, base),
            "4 match(es) for d*/f.txt:\nd3/f.txt\nd2/f.txt\nd1/f.txt\nd0/f.txt");
  // Five files match and one has to go: top.txt, the oldest.
  EXPECT_EQ(glob({{"pattern", "**/*.txt"}, {"max_results", 4}}, base),
            "4 match(es) for **/*.txt:\nd3/f.txt\nd2/f.txt\nd1/f.txt\nd0/f.txt\n"
            "(capped at 4 — narrow the pattern to see more)");
  // An absolute pattern walks from "/" but shows paths from the base folder.
  EXPECT_EQ(glob({{"pattern", ws_.file("proj/*.md")}}, ws_.file("proj/d0")),
            "1 match(es) for " + ws_.file("proj/*.md") + ":\n../keep.md");

  // Like an unmatched pattern, a malformed one gives the empty-list text and no error.
  EXPECT_EQ(glob({{"pattern", "[.txt"}}, base), "(no files matching [.txt)");
  EXPECT_EQ(glob({{"pattern", ""}}, base), "ERROR pattern is required");

  // A base folder named like a skipped one is still listed.
  put("build/out.txt", "x");
  put("build/.cache/c.txt", "x");
  // .cache below the base is still skipped, otherwise there would be two matches.
  EXPECT_EQ(glob({{"pattern", "**/*.txt"}}, ws_.file("build")), "1 match(es) for **/*.txt:\nout.txt");
}

TEST_F(AgenticToolsTest, MultiEditAppliesInOrderAndWritesOnce) {
  const std::string path = put("e/a.txt", "alpha beta\n");
  // The second old_text exists only after the first edit: "alpha beta" becomes "gamma beta", then
  // "delta". Edits checked against the original text would fail here. With the newline the sizes
  // are 11 and 6 bytes.
  const Json edits = Json::array(
      {{{"old_text", "alpha"}, {"new_text", "gamma"}}, {{"old_text", "gamma beta"}, {"new_text", "delta"}}});
  EXPECT_EQ(textOf(executeMultiEdit(Context::background(), dumpJSON(Json{{"path", "e/a.txt"}, {"edits", edits}}))),
            "Applied 2 edit(s) to " + path + " (11 bytes -> 6 bytes)");
  EXPECT_EQ(testing::readTestFile(path), "delta\n");
}

TEST_F(AgenticToolsTest, MultiEditFailuresWriteNothing) {
  const std::string json = put("f/a.json", "{\"a\": 1, \"b\": 2}\n");
  // "one" stands here twice and "two" once, which gives the not_unique case and the edits that do
  // apply.
  const std::string text = put("f/t.txt", "one two one\n");
  auto run = [&](const std::string& path, const Json& edits) {
    return textOf(executeMultiEdit(Context::background(), dumpJSON(Json{{"path", path}, {"edits", edits}})));
  };
  auto pair = [](const char* o, const char* n) { return Json{{"old_text", o}, {"new_text", n}}; };
  struct Case {
    std::string path;
    Json edits;
    std::string wantPrefix;
  };
  // In the cases that fail at edit 2, edit 1 fits, so a tool that wrote after each edit would be
  // caught by the checks below. In the JSON case both edits apply, but removing "}" leaves text
  // that no longer parses, so the refusal comes from validating the result. Edits are numbered
  // from 1.
  const std::vector<Case> cases = {
      {text, Json::array(), "ERROR at least one edit is required"},
      {"", Json::array({pair("a", "b")}), "ERROR path is required"},
      {text, Json::array({pair("two", "2"), pair("", "x")}), "ERROR edit 2: old_text is empty"},
      {text, Json::array({pair("two", "three"), pair("two", "x")}),
       "ERROR edit 2 failed (no writes performed):\nAEDIT_ERROR: not_found"},
      {text, Json::array({pair("one", "x")}),
       "ERROR edit 1 failed (no writes performed):\nAEDIT_ERROR: not_unique"},
      {json, Json::array({pair("\"b\": 2", "\"b\": 3"), pair("}", "")}),
       "ERROR AEDIT_ERROR: validation_failed"},
      {ws_.file("f/missing.txt"), Json::array({pair("a", "b")}),
       "ERROR read " + ws_.file("f/missing.txt") + ": "},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(run(c.path, c.edits).starts_with(c.wantPrefix)) << run(c.path, c.edits);
  }
  EXPECT_EQ(testing::readTestFile(json), "{\"a\": 1, \"b\": 2}\n");
  EXPECT_EQ(testing::readTestFile(text), "one two one\n");
  // Neither a temporary file nor the missing.txt of the last case may have been created.
  EXPECT_EQ(entries(ws_.file("f")), (std::vector<std::string>{"a.json", "t.txt"}));
}

TEST_F(AgenticToolsTest, FileReadLinesSlices) {
  const std::string path = put("r/two.txt", "a\nb\n");
  // args is taken by value, so adding the path does not touch the caller's object.
  auto read = [&](Json args) {
    args["path"] = "r/two.txt";
    return textOf(executeFileReadLines(Context::background(), dumpJSON(args)));
  };
  // The final newline opens a third, empty line, the same way grep counts. Numbers are padded to
  // six columns, with two spaces after them.
  EXPECT_EQ(read(Json::object()), "     1  a\n     2  b\n     3  \n\n(end of file at line 3)");
  EXPECT_EQ(read({{"offset", 2}, {"limit", 1}}),
            "     2  b\n\n(showing lines 2-2 of 3; pass offset=3 to continue)");
  // An offset past the end gives a note, not an error, unlike a file that cannot be read.
  EXPECT_EQ(read({{"offset", 4}}), "(file " + path + " has only 3 line(s); offset=4 is past the end)");
  EXPECT_EQ(read({{"offset", -5}, {"limit", 99999}}).substr(0, 9), "     1  a");

  // The hint belongs to a path that does not exist. A folder also fails to read, but it is there,
  // so its error must not carry the hint.
  const std::string hint = "(file_read_lines reads files on this agent only";
  const std::string missing = textOf(executeFileReadLines(Context::background(), R"({"path":"r/none.txt"})"));
  EXPECT_TRUE(missing.starts_with("ERROR read " + ws_.file("r/none.txt") + ": ")) << missing;
  EXPECT_NE(missing.find(hint), std::string::npos);
  const std::string folder = textOf(executeFileReadLines(Context::background(), R"({"path":"r"})"));
  EXPECT_TRUE(folder.starts_with("ERROR read " + ws_.file("r") + ": ")) << folder;
  EXPECT_EQ(folder.find(hint), std::string::npos);

  // The length 4 is passed because the string would otherwise end at its zero byte, after two
  // bytes.
  put("r/blob.bin", std::string("\x01\x02\0\x03", 4));
  EXPECT_TRUE(textOf(executeFileReadLines(Context::background(), R"({"path":"r/blob.bin"})")).starts_with("ERROR"));
  EXPECT_EQ(textOf(executeFileReadLines(Context::background(), R"({"path":""})")), "ERROR path is required");
}

}  // namespace
}  // namespace kelto
