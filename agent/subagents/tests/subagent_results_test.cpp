// Result files of children: what a child may publish (only regular UTF-8 files inside its own
// folder, links resolved inside it), the masked snapshot and never-replaced files, the parent's
// reads by mode and their refusals, the automatic file of a long answer, the outline and search,
// and the shrinking of an answer to the context budget.
#include "subagents/subagent_results.hpp"

#include <filesystem>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/request_context.hpp"
#include "session/tests/session_db_fixture.hpp"
#include "subagents/subagent_schema.hpp"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Json = nlohmann::json;

// SetUp links these two conversations as parent and child. Tests choose between them to act as one
// side or the other.
constexpr const char* kParent = "webui:p";
constexpr const char* kChild = "subagent:0123456789abcdef0123456789abcdef";
constexpr std::string_view kRelativeOnly = "Provide a relative report filename inside this workspace";

// Repeats a whole string, so a character of several bytes such as é can be repeated, which the
// fill constructor of std::string cannot do.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Fixture with one parent and one child, each with a folder of its own under the temporary
// directory. Publishing runs as the child and reading as the parent by default, and each test runs
// on both database back ends.
class SubagentResultTest : public OnEachDBBackend<SessionDBTest> {
 protected:
  void SetUp() override {
    OnEachDBBackend<SessionDBTest>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Config c = *config();
    c.standalone = true;
    publishConfig(c);
    // This has to come before the inserts into the subagent tables further down.
    auto st = ensureLocalSubagents(*agentDB());
    ASSERT_TRUE(st) << st.error().text();
    parentDir = dir_.file("parent");
    childDir = dir_.file("child");
    fs::create_directories(parentDir);
    fs::create_directories(childDir);
    // Each conversation's folder is taken from its workspace_dir, so results are expected under
    // childDir for a publish and under parentDir for a copy made by the parent.
    exec("INSERT INTO session_meta (session_key, workspace_dir) VALUES (?, ?), (?, ?)",
         dbArgs(kParent, parentDir, kChild, childDir));
    exec("INSERT INTO session_subagents (session_key, parent_session, title) VALUES (?, ?, 't')",
         dbArgs(kChild, kParent));
    // This row receives the published report, its result_file and any file_error. Several tests
    // edit it directly to set up a state.
    exec("INSERT INTO session_subagent_context (session_key) VALUES (?)", dbArgs(kChild));
    // The real masking is the Vault's; a stand-in value shows that it runs.
    SubagentHooks hooks;
    hooks.redactReport = [](std::string_view, std::string_view text) {
      return replaceAll(text, "s3cret-value", "[VAULT VALUE REDACTED]");
    };
    setSubagentHooks(std::move(hooks));
  }
  void TearDown() override {
    // The masking stub is removed before the base class tears down, so a later test does not
    // inherit it.
    setSubagentHooks({});
    OnEachDBBackend<SessionDBTest>::TearDown();
  }

  static Context as(const std::string& key) { return withSessionKeyValue(Context::background(), key); }
  // Folds success and refusal into one string. The "error: " prefix lets a table of cases compare
  // either outcome with a plain equality.
  static std::string textOf(const Result<std::string>& r) { return r ? *r : "error: " + r.error().text(); }
  // On success the string is JSON, which the caller parses. On refusal it starts with "error: "
  // and parsing it would throw.
  std::string publish(const std::string& path) {
    return textOf(publishSubagentResult(as(kChild), dumpJSON(Json{{"path", path}})));
  }
  std::string read(const Json& input, const std::string& caller = kParent) {
    return textOf(readSubagentResult(as(caller), dumpJSON(input)));
  }
  // A missing results folder counts as empty, since a refused publish may never create it. The
  // names are sorted because directory iteration has no defined order.
  std::vector<std::string> resultFiles(const std::string& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir + "/subagent-results")) return out;
    for (const auto& e : fs::directory_iterator(dir + "/subagent-results")) out.push_back(e.path().filename());
    std::ranges::sort(out);
    return out;
  }

  // An upsert, so it works whether or not the tool already has a permission row.
  void refuseTool(const std::string& tool) {
    exec("INSERT INTO permissions (tool_name, allowed) VALUES (?, 0) ON CONFLICT (tool_name) DO UPDATE SET allowed = 0",
         dbArgs(tool));
  }

  std::string parentDir, childDir;
};

TEST_P(SubagentResultTest, PublishRefusesAnythingButAUTF8FileInsideTheWorkspace) {
  writeTestFile(dir_.file("outside.md"), "secret notes");
  fs::create_directories(childDir + "/folder");
  // With this link the path out/hostname looks relative and harmless but resolves into /etc, so
  // checking the text of the path alone would let it through.
  fs::create_symlink("/etc", childDir + "/out");
  // The link's target is relative to childDir and so leads to outside.md one level up.
  fs::create_symlink("../outside.md", childDir + "/up.md");
  // A plain open of this pipe for reading would wait for a writer, so the check of the file type
  // must not block.
  ASSERT_EQ(::mkfifo((childDir + "/pipe").c_str(), 0600), 0);
  writeTestFile(childDir + "/empty.md", "");
  // A file of whitespace only is treated like one of zero bytes.
  writeTestFile(childDir + "/blank.md", " \n\t");
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so the file is refused although it begins with
  // plain text.
  writeTestFile(childDir + "/bad.md", "ok \xff\xfe");
  writeTestFile(childDir + "/big.md", std::string(kSubagentReportLimit + 1, 'a'));
  const std::string notText = "error: Report must be UTF-8 text up to 32 MB";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../outside.md", "error: " + std::string(kRelativeOnly)},
      {"/etc/passwd", "error: " + std::string(kRelativeOnly)},
      {".", "error: " + std::string(kRelativeOnly)},
      {"", "error: " + std::string(kRelativeOnly)},
      {"out/hostname", "error: " + std::string(kRelativeOnly)},
      {"up.md", "error: " + std::string(kRelativeOnly)},
      {"folder", "error: Report must be a regular file"},
      {"pipe", "error: Report must be a regular file"},
      {"empty.md", "error: Report is empty"},
      {"blank.md", "error: Report is empty"},
      {"bad.md", notText},
      {"big.md", notText},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(publish(path), want) << path;
  // The three columns are joined with a bar, so "||" means that all of them are still empty after
  // the refusals.
  EXPECT_THAT(rows("SELECT report, result_file, file_error FROM session_subagent_context"), ElementsAre("||"));
  EXPECT_THAT(resultFiles(childDir), ElementsAre());

  // Only a local child publishes, and only while its conversation is open.
  EXPECT_EQ(textOf(publishSubagentResult(as(kParent), R"({"path":"x.md"})")),
            "error: Only a local subagent can publish a delegated report");
  // The file written next would be a valid report, so the archived flag is the only thing that can
  // refuse it.
  exec("UPDATE session_meta SET archived = 1 WHERE session_key = ?", dbArgs(kChild));
  writeTestFile(childDir + "/r.md", "report");
  EXPECT_EQ(publish("r.md"), "error: Subagent is archived");
}

TEST_P(SubagentResultTest, PublishStoresAMaskedSnapshotInANewFileEachTime) {
  writeTestFile(childDir + "/report.md", "# Findings\nthe key is s3cret-value\n");
  fs::create_symlink("report.md", childDir + "/latest.md");
  // This is the text expected everywhere from here on. The hash, byte count, stored report and
  // snapshot file must all describe the masked text and not the source.
  const std::string masked = "# Findings\nthe key is [VAULT VALUE REDACTED]\n";

  const Json first = Json::parse(publish("report.md"));
  const Json& file = first["result_file"];
  // The name is 32 random-looking hex digits, unrelated to the source name, which is how two
  // publishes of one file can coexist.
  EXPECT_THAT(file.value("relative_path", ""), MatchesRegex("subagent-results/[0-9a-f]{32}\\.md"));
  EXPECT_EQ(file["path"], childDir + "/" + file.value("relative_path", ""));
  EXPECT_EQ(file["workspace"], childDir);
  EXPECT_THAT(file.value("download_url", ""),
              HasSubstr("/ui/api/session-files?action=download&path=subagent-results%2F"));
  EXPECT_EQ(file["sha256"], sha256Hex(masked));
  EXPECT_EQ(file["bytes"], masked.size());
  EXPECT_EQ(first["report_chars"], masked.size());
  EXPECT_EQ(first["message"], "Full report delivered. Finish with a concise summary, outcome and limitations.");
  EXPECT_EQ(readTestFile(file.value("path", "")), masked);
  // The empty part after the bar is file_error, which a successful publish leaves blank.
  EXPECT_THAT(rows("SELECT report, file_error FROM session_subagent_context"), ElementsAre(masked + "|"));

  // A link inside the folder reads as its target; the second publish gets a file of its own.
  const Json second = Json::parse(publish("latest.md"));
  EXPECT_NE(second["result_file"]["path"], file["path"]);
  // The first snapshot must still read the same after the second publish, because a parent may
  // already hold its path.
  EXPECT_EQ(readTestFile(file.value("path", "")), masked);
  EXPECT_EQ(resultFiles(childDir).size(), 2u);
  // The row refers to the latest publish only. Parsing both sides makes the comparison independent
  // of key order.
  EXPECT_EQ(Json::parse(rows("SELECT result_file FROM session_subagent_context").at(0)), second["result_file"]);

  // The largest report accepted is exactly the limit.
  writeTestFile(childDir + "/full.md", std::string(kSubagentReportLimit, 'a'));
  // The file is plain ASCII, so its character count equals its size in bytes.
  const Json full = Json::parse(publish("full.md"));
  EXPECT_EQ(full["report_chars"], kSubagentReportLimit);
}

TEST_P(SubagentResultTest, ArtifactsWrittenBackToBackNeverShareAFile) {
  std::vector<SubagentArtifact> written;
  for (const std::string text : {"first ünïcode", "second"}) {
    auto a = writeSubagentArtifact(as(kChild), kChild, text);
    ASSERT_TRUE(a) << a.error().text();
    written.push_back(*a);
  }
  EXPECT_NE(written[0].relativePath, written[1].relativePath);
  EXPECT_EQ(readTestFile(written[0].path), "first ünïcode");
  EXPECT_EQ(readTestFile(written[1].path), "second");
  // Characters and bytes are counted separately: 5 letters, a space and 7 letters make 13
  // characters, and ü and ï take two bytes each, giving 15 bytes.
  EXPECT_EQ(written[0].chars, 13);
  EXPECT_EQ(written[0].bytes, 15);
  struct stat st{};
  ASSERT_EQ(::stat(written[0].path.c_str(), &st), 0);
  // The mask strips the file type bits. Only the owner may read or write a result file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the two files: the temporaries are gone.
  EXPECT_EQ(resultFiles(childDir).size(), 2u);

  // The permission is withdrawn only now, since the writes above depend on it.
  refuseTool("file_write");
  auto refused = writeSubagentArtifact(as(kChild), kChild, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "file_write is disabled for this conversation");
}

TEST_P(SubagentResultTest, AnAnswerLongerThanSixteenThousandCharactersBecomesAFile) {
  // é takes two bytes, so this text has exactly the limit in characters but twice that in bytes. A
  // limit counted in bytes would already produce a file here.
  const std::string exact = repeat("é", kSubagentAnswerFileChars);
  SubagentFinalArtifact none = prepareSubagentFinalArtifact(as(kChild), kChild, exact);
  EXPECT_FALSE(none.artifact);
  EXPECT_EQ(none.fileError, "");

  // The addition puts the text 13 characters over the limit and also shows that the automatic file
  // is masked like a published one.
  const std::string longer = exact + " s3cret-value";
  SubagentFinalArtifact made = prepareSubagentFinalArtifact(as(kChild), kChild, longer);
  ASSERT_TRUE(made.artifact) << made.fileError;
  EXPECT_EQ(made.artifact->workspace, childDir);
  EXPECT_EQ(readTestFile(made.artifact->path), exact + " [VAULT VALUE REDACTED]");

  // A report published during the turn keeps its file.
  writeTestFile(childDir + "/r.md", "published");
  // Publishing fills result_file, and that is what makes the same long answer produce no second
  // file.
  ASSERT_THAT(publish("r.md"), HasSubstr("result_file"));
  EXPECT_FALSE(prepareSubagentFinalArtifact(as(kChild), kChild, longer).artifact);

  // A folder that cannot be written leaves the reason, cut to 400 characters.
  exec("UPDATE session_subagent_context SET result_file = ''");
  // result_file was cleared first. Otherwise the call would stop at the published report and never
  // reach the refused write.
  refuseTool("file_write");
  SubagentFinalArtifact failed = prepareSubagentFinalArtifact(as(kChild), kChild, longer);
  EXPECT_FALSE(failed.artifact);
  // The failure comes back as text next to an absent artifact, so the turn can still finish with
  // its answer in the database.
  EXPECT_EQ(failed.fileError,
            "Full answer remains in the database; report file unavailable: file_write is disabled for this "
            "conversation");
}

TEST_P(SubagentResultTest, TheParentReadsByModeWithinItsBudget) {
  // 1001 characters is one more than the smallest permitted max_chars, so a read with 1000 has to
  // cut exactly one character.
  exec("UPDATE session_subagents SET result = ?, status = 'completed'", dbArgs(repeat("x", 1001)));
  const std::string limits = "error: max_chars must be 1000–128000";
  const std::string query = "error: search requires query (up to 1000 bytes)";
  const std::vector<std::pair<Json, std::string>> refusals = {
      {{{"session_key", kChild}, {"max_chars", 999}}, limits},
      {{{"session_key", kChild}, {"max_chars", 128001}}, limits},
      {{{"session_key", kChild}, {"mode", "tail"}}, "error: mode must be full, outline, search or file"},
      {{{"session_key", kChild}, {"mode", "search"}}, query},
      {{{"session_key", kChild}, {"mode", "search"}, {"query", "  "}}, query},
      {{{"session_key", kChild}, {"mode", "search"}, {"query", std::string(1001, 'q')}}, query},
      {{{"session_key", "subagent:other"}}, "error: Subagent does not belong to this conversation"},
  };
  // The budgets 999 and 128001 lie just outside the permitted range, and a query of two spaces
  // counts as missing.
  for (const auto& [input, want] : refusals) EXPECT_EQ(read(input), want) << input.dump();
  // The child and a caller without a session key are turned away as not being a parent at all.
  // webui:q gets a different refusal, because it is merely not this child's parent.
  EXPECT_EQ(read({{"session_key", kChild}}, kChild), "error: Result access requires the parent conversation");
  EXPECT_EQ(read({{"session_key", kChild}}, ""), "error: Result access requires the parent conversation");
  EXPECT_EQ(read({{"session_key", kChild}}, "webui:q"), "error: Subagent does not belong to this conversation");

  // The totals describe the whole answer, 1001 characters on one line, while text holds only the
  // part that fits the budget.
  const Json cut = Json::parse(read({{"session_key", kChild}, {"max_chars", 1000}}));
  EXPECT_EQ(cut["text"].get<std::string>().size(), 1000u);
  EXPECT_EQ(cut["truncated"], true);
  EXPECT_EQ(cut["total_chars"], 1001);
  EXPECT_EQ(cut["total_lines"], 1);
  EXPECT_THAT(cut.value("guidance", ""), HasSubstr("This is a bounded preview, not the whole report."));
  // With exactly 1000 characters nothing is cut, so truncated is false and the guidance is left
  // out.
  exec("UPDATE session_subagents SET result = ?", dbArgs(repeat("x", 1000)));
  const Json whole = Json::parse(read({{"session_key", kChild}, {"max_chars", 1000}, {"mode", "full"}}));
  EXPECT_EQ(whole["truncated"], false);
  EXPECT_FALSE(whole.contains("guidance"));

  // A published report is read in place of the answer; mode file copies it into the parent's folder.
  exec("UPDATE session_subagent_context SET report = ?", dbArgs("# A\nalpha beta\n## B\nbeta\n"));
  // The report has four line breaks, and the empty piece after the last one counts too, which
  // gives 5 lines. Line numbers start at 1.
  const Json outline = Json::parse(read({{"session_key", kChild}, {"mode", "outline"}}));
  EXPECT_EQ(outline["matches"], Json::parse(R"([{"line":1,"text":"# A"},{"line":3,"text":"## B"}])"));
  EXPECT_EQ(outline["total_matches"], 2);
  EXPECT_EQ(outline["total_lines"], 5);
  std::vector<std::string> copies;
  // Each read in mode file makes a new copy, so a file the parent already uses is not overwritten.
  for (int i = 0; i < 2; ++i) {
    const Json copy = Json::parse(read({{"session_key", kChild}, {"mode", "file"}}));
    EXPECT_EQ(copy["result_file"]["workspace"], parentDir);
    copies.push_back(copy["result_file"].value("path", ""));
    EXPECT_EQ(readTestFile(copies.back()), "# A\nalpha beta\n## B\nbeta\n");
  }
  EXPECT_NE(copies[0], copies[1]);

  // Both sources have to be emptied, as the read would otherwise fall back from the report to the
  // answer. The status is still completed, so the refusal depends on the missing text.
  exec("UPDATE session_subagent_context SET report = ''");
  exec("UPDATE session_subagents SET result = ''");
  EXPECT_EQ(read({{"session_key", kChild}, {"mode", "file"}}),
            "error: No completed result or published report is available yet");
}

// Only the tests above need a database. Those below call functions that work on their arguments
// alone and run once.
KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(SubagentResultTest);

// Writes each excerpt as line:text, so one list comparison covers number, content and order.
std::vector<std::string> excerptLines(const SubagentResultMatches& m) {
  std::vector<std::string> out;
  for (const auto& e : m.excerpts) out.push_back(std::to_string(e.line) + ":" + e.text);
  return out;
}

TEST(SubagentResultMatchesTest, TheOutlineListsOnlyMarkdownHeadings) {
  const std::string text =
      "## Two words\n#word\n####### seven\n#\n   ###### six  \nplain # not\n# " + std::string(300, 'h');
  const SubagentResultMatches m = subagentResultMatches(text, "outline", "");
  EXPECT_THAT(excerptLines(m), ElementsAre("1:## Two words", "5:###### six", "7:# " + std::string(248, 'h') + "…"));
  EXPECT_EQ(m.total, 3);

  std::string many;
  for (int i = 0; i < 90; ++i) many += "# h" + std::to_string(i) + "\n";
  // At most 80 headings are returned, but total still counts all 90, so a reader can tell that
  // some are left out.
  const SubagentResultMatches capped = subagentResultMatches(many, "outline", "");
  EXPECT_EQ(capped.excerpts.size(), 80u);
  EXPECT_EQ(capped.total, 90);
}

TEST(SubagentResultMatchesTest, SearchRanksLinesByWordsFoundIgnoringCase) {
  const std::string text = "Alpha first\nnothing\nbeta only\nALPHA and BETA\nÉcole beta";
  EXPECT_THAT(excerptLines(subagentResultMatches(text, "search", "alpha Beta")),
              ElementsAre("4:beta only\nALPHA and BETA\nÉcole beta", "1:Alpha first\nnothing",
                          "3:nothing\nbeta only\nALPHA and BETA", "5:ALPHA and BETA\nÉcole beta"));
  // É matches é, so ignoring case extends beyond ASCII.
  EXPECT_THAT(excerptLines(subagentResultMatches(text, "search", "école")), ElementsAre("5:ALPHA and BETA\nÉcole beta"));
  // A blank query contains no words and therefore finds nothing, rather than matching every line.
  EXPECT_EQ(subagentResultMatches(text, "search", "   ").total, 0);

  // A long line shows from 300 bytes before the match, marked where it was cut.
  const std::string longLine = std::string(2000, 'a') + "needle" + std::string(2000, 'b');
  const SubagentResultMatches hit = subagentResultMatches(longLine, "search", "NEEDLE");
  ASSERT_EQ(hit.excerpts.size(), 1u);
  // The excerpt is 1200 bytes long without its marks: 300 before the match, 6 for the match and
  // 894 after it. Text was dropped on both sides, so both ends carry an ellipsis.
  EXPECT_EQ(hit.excerpts[0].text, "…" + std::string(300, 'a') + "needle" + std::string(894, 'b') + "…");

  std::string lines;
  for (int i = 0; i < 20; ++i) lines += "hit\n";
  // All 20 lines match, but no more than 12 excerpts are returned. total keeps the full count.
  const SubagentResultMatches capped = subagentResultMatches(lines, "search", "hit");
  EXPECT_EQ(capped.excerpts.size(), 12u);
  EXPECT_EQ(capped.total, 20);
}

TEST(FitSubagentResultReadTest, ShrinksExcerptsThenTextAndLeavesOtherAnswersAlone) {
  // Two excerpts of 500 bytes plus the other fields cannot fit into 1000 bytes, so one must go.
  // The answer is then marked truncated even though it did not arrive that way.
  const std::string withMatches =
      R"({"session_key":"subagent:x","status":"completed","mode":"search","total_chars":10,"total_lines":1,)"
      R"("truncated":false,"matches":[{"line":1,"text":")" + std::string(500, 'a') +
      R"("},{"line":2,"text":")" + std::string(500, 'b') + R"("}],"total_matches":2})";
  const Json fitted = Json::parse(fitSubagentResultRead(withMatches, 1000));
  EXPECT_EQ(fitted["matches"].size(), 1u);
  EXPECT_EQ(fitted["truncated"], true);
  EXPECT_THAT(fitted.value("guidance", ""), HasSubstr("Context budget limited this view."));
  EXPECT_LE(fitSubagentResultRead(withMatches, 1000).size(), 1000u);
  // An answer that already fits comes back byte for byte, without being parsed and written anew in
  // another key order.
  EXPECT_EQ(fitSubagentResultRead(withMatches, 100000), withMatches);

  const std::string withText = R"({"session_key":"subagent:x","status":"completed","mode":"full","total_chars":1000,)"
                               R"("total_lines":1,"truncated":false,"text":")" +
                               std::string(1000, 't') + R"("})";
  // The text is cut to three quarters, rounded down, until the whole answer fits: 562 gives 421,
  // and 421 gives 315. The budget covers the surrounding fields as well, so the text ends well
  // below 600.
  const std::string shrunk = fitSubagentResultRead(withText, 600);
  EXPECT_LE(shrunk.size(), 600u);
  EXPECT_EQ(Json::parse(shrunk)["text"].get<std::string>().size(), 315u);  // 1000, 750, 562, 421, 315

  const std::string bare = R"({"session_key":"subagent:x","status":"queued","mode":"full","total_chars":0,)"
                           R"("total_lines":0,"truncated":false})";
  // With neither matches nor text there is nothing to shrink, so the answer is returned whole
  // although it exceeds the budget of 10.
  EXPECT_EQ(fitSubagentResultRead(bare, 10), bare);
  // Input that is not JSON, such as an error message, also passes through uncut.
  EXPECT_EQ(fitSubagentResultRead("Error: nope", 3), "Error: nope");
}

}  // namespace
}  // namespace kelto::testing
