// The memory tools: tokens, search scores and order, line ranges, the append's targets, sections
// and file format, and appends that must not be lost to threads, processes or links.
#include "knowledge/tool_memory.hpp"

#include <atomic>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "knowledge/tool_memory_scope.hpp"
#include "memory_folder_fixture.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::MemoryFolderTest;

// Folds success and failure into one string, so a table needs a single expected value. The "error:
// " prefix is added here and is not part of the tools' own messages.
std::string textOf(const Result<std::string>& r) { return r ? *r : "error: " + r.error().text(); }

TEST(Tokenize, LowerCaseRunsOfLettersDigitsAndNonASCII) {
  // A run of one ASCII character is dropped, which is why "a , b; C" gives nothing, but a single
  // non-ASCII letter is kept. Repeated words stay repeated. "_", "@" and "[" separate words; the
  // last two are the ASCII neighbours of "A" and "Z", where a range check would slip.
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"Deploy, SSH key!", {"deploy", "ssh", "key"}},
      {"a , b; C", {}},
      {"א", {"א"}},
      {"ÀÉ-Straße x1 ssh ssh", {"àé", "straße", "x1", "ssh", "ssh"}},
      {"tab\there\nnew_line", {"tab", "here", "new", "line"}},
      {"MIXEDcaseLONGRUNOFASCII1234@[Z É", {"mixedcaselongrunofascii1234", "é"}},
  };
  for (const auto& tc : cases) EXPECT_EQ(tokenize(tc.text), tc.want) << tc.text;
}

class MemoryToolsTest : public MemoryFolderTest {
 protected:
  std::string search(const std::string& input) { return textOf(executeMemorySearchAt(root_, input)); }
  std::string get(const std::string& input) { return textOf(executeMemoryGetAt(root_, input)); }
  std::string write(const std::string& input) { return textOf(executeMemoryWriteAt(root_, input)); }
  std::string today() const { return localMemoryDate(); }
};

TEST_F(MemoryToolsTest, SearchScoresOrdersAndShowsTheMatches) {
  note("MEMORY.md", "intro\ndeployment keys over ssh\nonly ssh here\nmonkey business\n");
  note("memory/2025-01-01.md", "ssh at the top\nline two\n");
  EXPECT_EQ(search(R"({"query":"Deploy, SSH key!"})"),
            "🔍 4 matches for \"Deploy, SSH key!\" across 2 memory file(s):\n\n"
            "── [1] MEMORY.md:2  (score=36) ──\ndeployment keys over ssh\n\n"
            "── [2] MEMORY.md:3  (score=3) ──\nonly ssh here\n\n"
            "── [3] MEMORY.md:4  (score=3) ──\nmonkey business\n\n"
            "── [4] memory/2025-01-01.md:1  (score=3) ──\nssh at the top\n\n"
            "_(Use `memory_get` with a `path` + optional `from`/`lines` to read more context around a match.)_");

  // One line of context adds "only ssh here" above. The line below is the empty one after the last
  // line break, and it is dropped.
  EXPECT_THAT(search(R"({"query":"monkey","context":1})"),
              StartsWith("🔍 1 match for \"monkey\" across 2 memory file(s):\n\n"
                         "── [1] MEMORY.md:4  (score=18) ──\nonly ssh here\nmonkey business\n\n_(Use"));
  // context 10 is 6: the whole five-line file around line 1, its last empty line dropped.
  EXPECT_THAT(search(R"({"query":"intro","context":10})"),
              HasSubstr("── [1] MEMORY.md:1  (score=15) ──\nintro\ndeployment keys over ssh\nonly ssh here\n"
                        "monkey business\n\n_(Use"));
  // The count in the heading is that of the matches shown, not of those found: the same query
  // gives 3 when max is 0, which stands for the default. A negative context shows the matching
  // line alone.
  EXPECT_THAT(search(R"({"query":"ssh","max":1})"), StartsWith("🔍 1 match for"));
  EXPECT_THAT(search(R"({"query":"ssh","max":0})"), StartsWith("🔍 3 matches for"));
  EXPECT_THAT(search(R"({"query":"ssh","max":99,"context":-3})"),
              HasSubstr("(score=9) ──\nssh at the top\n\n_(Use"));
}

TEST_F(MemoryToolsTest, SearchCountsFilesItCannotReadAndAnswersInWords) {
  EXPECT_EQ(search(R"({"query":"ssh"})"), "(no memory files exist yet — use memory_write to create the first one)");
  // The length is given because a plain C string would end at the NUL byte. The file contains
  // "ssh" and still yields no match, yet it is counted.
  note("memory/bin.md", std::string("ssh\0binary", 10));
  // Opening a FIFO for reading normally waits for a writer, so a search that treated it like a
  // regular file would hang here.
  ASSERT_EQ(::mkfifo((root_ + "/memory/pipe.md").c_str(), 0600), 0);
  note("memory/plain.md", "nothing here");
  EXPECT_EQ(search(R"({"query":"ssh \"x\""})"),
            "(no matches for \"ssh \\\"x\\\"\" across 3 memory file(s); try a shorter query or different keywords)");
  // A query whose words are all too short gets a plain sentence, whereas a blank or absent query
  // is an error. Input of the wrong type is refused before either rule applies.
  struct Case {
    const char* input;
    const char* want;
  } cases[] = {
      {R"({"query":"a , !"})", "(empty query after tokenization — nothing to search)"},
      {R"({"query":"  "})", "error: query is required"},
      {R"({})", "error: query is required"},
      {R"([1])", "error: invalid params: json: cannot unmarshal array into an object with field \"query\""},
      {R"({"query":5})", "error: invalid params: json: cannot unmarshal number into field \"query\" of type string"},
      {R"({"query":"x","max":1.5})",
       "error: invalid params: json: cannot unmarshal number 1.5 into field \"max\" of type int64"},
      {"not json", "error: invalid params: invalid character 'o' in literal null (expecting 'u')"},
  };
  for (const auto& tc : cases) EXPECT_EQ(search(tc.input), tc.want) << tc.input;
}

TEST_F(MemoryToolsTest, SearchPutsMainNotesFirstAtEqualScores) {
  note("memory/2025-01-01.md", "ssh\n");
  note("MEMORY.md", "a\nb\nc\nssh\n");
  const std::string out = search(R"({"query":"ssh"})");
  EXPECT_LT(out.find("[1] MEMORY.md:4"), out.find("[2] memory/2025-01-01.md:1")) << out;
}

TEST_F(MemoryToolsTest, GetCountsTheLastEmptyLineAndBoundsTheRange) {
  // The text after the final line break counts as a line of its own, so "one\ntwo\n" has 3 lines
  // and the last is empty. The 1200 lines below become 1201 for the same reason.
  note("memory/two.md", "one\ntwo\n");
  std::string big;
  for (int i = 1; i <= 1200; ++i) big += "l" + std::to_string(i) + "\n";
  note("MEMORY.md", big);
  // A start below 1 becomes 1, and 0 lines means the default. From 2 with 1 line leaves one more
  // line, so the hint names from=3. A start past the end is answered in words, while a bad path or
  // a missing file is an error.
  struct Case {
    const char* input;
    std::string want;
  } cases[] = {
      {R"({"path":"two.md"})", "📄 memory/two.md — lines 1–3 of 3\n\none\ntwo\n"},
      {R"({"path":"memory/two.md","from":2,"lines":1})",
       "📄 memory/two.md — lines 2–2 of 3\n\ntwo\n\n_(truncated — 1 more line(s). Call memory_get with from=3 to "
       "continue.)_"},
      {R"({"path":"two.md","from":4})", "(memory/two.md has only 3 lines; from=4 is past the end)"},
      {R"({"path":"two.md","from":-5,"lines":0})", "📄 memory/two.md — lines 1–3 of 3\n\none\ntwo\n"},
      {R"({"path":"notes"})", "error: only MEMORY.md and memory/<file> are accessible from memory tools (got \"notes\")"},
      {R"({"path":"memory/a..b.md"})", "error: parent-directory traversal is not allowed"},
      {R"({"path":"/tmp/x.md"})", "error: absolute paths are not allowed; use MEMORY.md or memory/<file>"},
      {R"({})", "error: path is required"},
      {R"({"path":"gone.md"})",
       "error: read memory/gone.md: open " + root_ + "/memory/gone.md: No such file or directory"},
  };
  for (const auto& tc : cases) EXPECT_EQ(get(tc.input), tc.want) << tc.input;

  // The request for 1000 lines is cut to 500. That leaves 1201 - 500 = 701 lines, and reading goes
  // on at 501.
  const std::string capped = get(R"({"path":"MEMORY.md","lines":1000})");
  EXPECT_THAT(capped, StartsWith("📄 MEMORY.md — lines 1–500 of 1201\n\nl1\n"));
  EXPECT_THAT(capped, HasSubstr("\nl500\n\n_(truncated — 701 more line(s). Call memory_get with from=501 to continue.)_"));
  EXPECT_THAT(get(R"({"path":"MEMORY.md","from":1200})"),
              StartsWith("📄 MEMORY.md — lines 1200–1201 of 1201\n\nl1200\n"));
}

TEST_F(MemoryToolsTest, WriteTargetsSectionsAndFileFormat) {
  const std::string daily = "memory/" + today() + ".md";
  // A new daily note starts with its date heading: 12 characters and two line breaks make 14, and
  // "hello" with its line break brings the total to 20. The count of appended characters leaves
  // the heading out.
  EXPECT_EQ(write(R"({"content":"hello","target":"today"})"), "✅ Appended 5 chars to " + daily + " (total 20).");
  EXPECT_EQ(noteText(daily), "# " + today() + "\n\nhello\n");
  // Content and target are trimmed and the target's case is ignored, so 5 characters are reported.
  // The blank line, heading and text add 18 to the earlier 20.
  EXPECT_EQ(write(R"({"content":" world ","target":" Daily ","section":"Policy"})"),
            "✅ Appended 5 chars to " + daily + " (total 38).");
  EXPECT_EQ(noteText(daily), "# " + today() + "\n\nhello\n\n## Policy\n\nworld\n");

  // The cases build on one another, since the first three append to the same file: 2, then 15 more
  // for 17, then 8 more for 25. A section that already starts with "#" keeps its own level, and a
  // blank one still produces a bare "## ". A null report means that just the path is checked.
  struct Case {
    const char* input;
    const char* rel;
    const char* report;
  } cases[] = {
      {R"({"content":"a"})", "MEMORY.md", "✅ Appended 1 char to MEMORY.md (total 2)."},
      {R"({"content":"b","target":"MEMORY.MD","section":"### Policy"})", "MEMORY.md",
       "✅ Appended 1 char to MEMORY.md (total 17)."},
      {R"({"content":"c","target":"main","section":"   "})", "MEMORY.md",
       "✅ Appended 1 char to MEMORY.md (total 25)."},
      {R"({"content":"d","target":"Notes.md"})", "memory/Notes.md",
       nullptr},
      {R"({"content":"e","target":"memory/sub/deep/x.md"})", "memory/sub/deep/x.md", nullptr},
  };
  for (const auto& tc : cases) {
    const std::string got = write(tc.input);
    if (tc.report) {
      EXPECT_EQ(got, tc.report) << tc.input;
    }
    EXPECT_THAT(got, HasSubstr(std::string(" to ") + tc.rel + " (")) << tc.input;
  }
  EXPECT_EQ(noteText("MEMORY.md"), "a\n\n### Policy\n\nb\n\n## \n\nc\n");
  // A new note other than MEMORY.md also starts with the date heading, while MEMORY.md above
  // begins directly with its text.
  EXPECT_EQ(noteText("memory/Notes.md"), "# " + today() + "\n\nd\n");

  // Exact modes whatever the umask: folders 0700, new files 0600, an existing file keeps its own.
  fs::remove_all(root_);
  // With a umask of 0 nothing is masked, so the modes below must come from the write itself. The
  // umask belongs to the whole process and is therefore put back right after the call.
  const mode_t old = ::umask(0);
  (void)write(R"({"content":"x","target":"memory/sub/y.md"})");
  ::umask(old);
  struct stat st {};
  // The empty string is the memory folder itself. It was removed above, so all three levels were
  // created by the same write.
  for (const char* rel : {"", "/memory", "/memory/sub"}) {
    ASSERT_EQ(::stat((root_ + rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << rel;
  }
  ASSERT_EQ(::stat((root_ + "/memory/sub/y.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // 0640 differs from the 0600 of new files, so an append that put a fresh file in place of the
  // old one without copying its mode would be noticed.
  ASSERT_EQ(::chmod((root_ + "/memory/sub/y.md").c_str(), 0640), 0);
  (void)write(R"({"content":"z","target":"memory/sub/y.md"})");
  ASSERT_EQ(::stat((root_ + "/memory/sub/y.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  std::vector<std::string> left;  // no temporary file stays behind
  for (const auto& e : fs::directory_iterator(root_ + "/memory/sub")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"y.md"});
}

TEST_F(MemoryToolsTest, WriteRefusalsChangeNothing) {
  // The existing text gives the refusals something to damage. It is compared again after all of
  // them have run.
  note("MEMORY.md", "kept\n");
  struct Case {
    std::string input;
    std::string want;
  } cases[] = {
      {R"({"content":"   "})", "error: content is required"},
      {R"({"target":"today"})", "error: content is required"},
      {R"({"content":["x"]})",
       "error: invalid params: json: cannot unmarshal array into field \"content\" of type string"},
      {R"("text")", "error: invalid params: json: cannot unmarshal string into an object with field \"content\""},
      {R"({"content":"x","target":"../out.md"})", "error: parent-directory traversal is not allowed"},
      {R"({"content":"x","target":"Memory/x.md"})",
       "error: only MEMORY.md and memory/<file> are accessible from memory tools (got \"Memory/x.md\")"},
      {R"({"content":"x","target":"/etc/x.md"})",
       "error: absolute paths are not allowed; use MEMORY.md or memory/<file>"},
  };
  for (const auto& tc : cases) EXPECT_EQ(write(tc.input), tc.want) << tc.input;
  EXPECT_EQ(noteText("MEMORY.md"), "kept\n");
  EXPECT_FALSE(fs::exists(root_ + "/memory/x.md"));

  // Content that is only a configured secret is stored as its marker.
  EXPECT_EQ(write(R"({"content":")" + config()->anthropicKey + R"("})"),
            "✅ Appended 10 chars to MEMORY.md (total 17).");
  // The count of 10 is the length of the marker and not of the key that was sent. With the 5
  // characters already there and two line breaks, the total is 17. The key is pasted into the JSON
  // text as it is, so the configured one must not contain quotes or backslashes.
  EXPECT_EQ(noteText("MEMORY.md"), "kept\n\n[REDACTED]\n");
}

TEST_F(MemoryToolsTest, WriteRefusesLinksAndNeverWritesThroughThem) {
  testing::TempDir outside;
  // Gives the folder link a real target, so a write that followed it would succeed and leave a
  // visible file.
  fs::create_directories(outside.file("memory"));
  // A linked note file, a linked notes folder, and the memory folder itself a link.
  fs::create_symlink(outside.file("m.md"), root_ + "/MEMORY.md");
  fs::remove_all(root_ + "/memory");
  fs::create_directory_symlink(outside.file("memory"), root_ + "/memory");
  const std::string linkedRoot = dir_.file("linked-root");
  fs::create_directory_symlink(outside.path(), linkedRoot);
  // The "memory" target meets the linked MEMORY.md, "today" meets the linked notes folder, and the
  // last row meets a linked root.
  for (const auto& [root, target] : std::vector<std::pair<std::string, std::string>>{
           {root_, "memory"}, {root_, "today"}, {linkedRoot, "memory"}}) {
    EXPECT_EQ(textOf(executeMemoryWriteAt(root, R"({"content":"x","target":")" + target + R"("})")),
              "error: memory paths must not be symbolic links")
        << root << " " << target;
  }
  // These checks match the rows above. A daily note would appear in the outer folder, m.md would
  // be created through the dangling file link, and MEMORY.md through the linked root.
  EXPECT_TRUE(fs::is_empty(outside.file("memory")));
  EXPECT_FALSE(fs::exists(outside.file("m.md")));
  EXPECT_FALSE(fs::exists(outside.file("MEMORY.md")));
}

// The guard runs before the write; a link swapped in after it must still not carry the append out.
TEST_F(MemoryToolsTest, ALinkSwappedInDuringAppendsIsNeverFollowed) {
  testing::TempDir outside;
  const std::string notes = root_ + "/memory";
  const std::string real = root_ + "/real-notes";
  const std::string link = root_ + "/link-notes";
  fs::create_directories(real);
  fs::create_directory_symlink(outside.path(), link);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // Flips memory/ between a real folder and a link out of the scope.
    for (int i = 0; !stop; ++i) {
      // Even rounds set the real folder aside and put the link at memory/; odd rounds undo that.
      // Renaming moves the link itself, never its target. Between the two renames the name is
      // briefly absent, so an append can meet a folder, a link or nothing. Failed renames are
      // ignored because the writer may have created the folder in the meantime.
      const std::string from = i % 2 ? real : link;
      const std::string to = i % 2 ? link : real;
      if (::rename(notes.c_str(), to.c_str()) != 0) (void)::rename(from.c_str(), notes.c_str());
      else (void)::rename(from.c_str(), notes.c_str());
    }
  });
  // The result of an append is ignored, since success and refusal are both acceptable while the
  // folder keeps changing. What counts is that the outer folder stays empty.
  for (int i = 0; i < 100; ++i) (void)executeMemoryWriteAt(root_, R"({"content":"entry","target":"memory/x.md"})");
  stop = true;
  // The swapper uses the local strings and the flag by reference, so it must have ended before
  // they go out of scope.
  swapper.join();
  EXPECT_TRUE(fs::is_empty(outside.path())) << "an append went through the link";
}

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  // Callers put a line break at the end of the searched text. Without it "t1-2" would also be
  // found in "t1-20" and the count would be too high.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(MemoryToolsTest, ConcurrentAppendsInOneProcessAllLand) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop variable changes while earlier
    // threads are still running.
    threads.emplace_back([this, t] {
      for (int i = 0; i < 25; ++i) {
        (void)executeMemoryWriteAt(root_, R"({"content":"t)" + std::to_string(t) + "-" + std::to_string(i) + R"("})");
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string text = noteText("MEMORY.md");
  for (int t = 0; t < 8; ++t) {
    // All 200 entries must be there exactly once. If two appends started from the same old text,
    // the later write would drop the other's entry and its count would be 0.
    for (int i = 0; i < 25; ++i) EXPECT_EQ(countOf(text, "t" + std::to_string(t) + "-" + std::to_string(i) + "\n"), 1);
  }
}

// A second process (the stdio MCP server) appends to the same notes: the folder lock keeps both.
TEST_F(MemoryToolsTest, AppendsFromTwoProcessesAllLand) {
  // The folder exists before the fork, so both processes start with the same one.
  fs::create_directories(root_);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Counts failures instead of asserting, because a failed check in the child would not reach the
  // parent's test result. The child passes its outcome on through the exit status.
  const auto appendAll = [this](const char* who) {
    int failed = 0;
    for (int i = 0; i < 100; ++i) {
      auto r = executeMemoryWriteAt(root_, std::string(R"({"content":")") + who + std::to_string(i) + R"("})");
      if (!r) ++failed;
    }
    return failed;
  };
  // The child leaves with _exit so that it runs neither the rest of the test nor the destructors
  // and exit handlers it inherited, which could remove the shared temporary folder under the
  // parent.
  if (child == 0) ::_exit(appendAll("child-") == 0 ? 0 : 1);
  EXPECT_EQ(appendAll("parent-"), 0);
  int status = 0;
  // Waiting also makes sure that the child's last append is finished before the notes are read and
  // counted.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string text = noteText("MEMORY.md");
  for (const char* who : {"parent-", "child-"}) {
    for (int i = 0; i < 100; ++i) EXPECT_EQ(countOf(text, std::string(who) + std::to_string(i) + "\n"), 1) << who << i;
  }
}

}  // namespace
}  // namespace kelto
