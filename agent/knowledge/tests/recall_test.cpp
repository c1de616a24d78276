// Recall: keyword scores, fusion, excerpts, note chunks, the memory scan and its limits, the
// folders searched, and the conversation candidates of the history.
#include "knowledge/recall.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/request_context.hpp"
#include "knowledge/tool_memory_scope.hpp"
#include "memory_folder_fixture.hpp"
#include "projects/tests/project_db_fixture.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;
using testing::MemoryFolderTest;
using testing::writeTestFile;

// Checks recall from its pure pieces up to whole searches. Scores, rank fusion, excerpts and
// chunking are compared with hand-computed values, with hit and ids building and flattening the
// ranked lists. The memory tests then write notes into a temporary folder and scan it as a single
// labelled root. The history tests insert conversation rows into a project database and read back
// ranked hits, or the folders a given session may search. Modes, filters and cancellation are
// checked at that level, since they decide which candidates reach the ranking at all.
RecallHit hit(std::string id) {
  RecallHit h;
  h.id = std::move(id);
  return h;
}

std::vector<std::string> ids(const std::vector<RecallHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

// The expected values spell out the formula: the lengths of the query tokens found are added, the
// sum is tripled when every token is found, and 20 is added when the whole query occurs in the
// text. Case is ignored. "ssh deploy" finds both words but not the phrase, so (3 + 6) * 3 = 27,
// while "deploy vault" finds one word and stays at a plain 6.
TEST(RecallScoreTest, KeywordScores) {
  struct Case {
    const char* text;
    const char* query;
    double want;
  } cases[] = {
      {"Deploy keys via SSH", "ssh deploy", (3 + 6) * 3},
      {"Deploy keys via SSH", "deploy keys", (6 + 4) * 3 + 20},
      {"Deploy keys via SSH", "deploy vault", 6},
      {"a b c", "a b", 20},  // no token of two characters: the whole query alone counts
      {"abc", "a b", 0},
      {"ssh ssh", "ssh ssh", (3 + 3) * 3 + 20},  // a repeated token counts twice
  };
  for (const auto& c : cases) EXPECT_EQ(recallLexicalScore(c.text, c.query), c.want) << c.text << " / " << c.query;
}

TEST(RecallFuseTest, ReciprocalRanksAddUpAndTiesKeepFirstMetOrder) {
  // Each list gives a hit 1 / (60 + position), counted from 1, and the shares of one id are added.
  // x is first in one list and third in another, so it gets 1/61 + 1/63 and passes w and q, which
  // lead a list but appear in no other.
  auto fused = recallFuse({{hit("x"), hit("y"), hit("z")}, {hit("w")}, {hit("q"), hit("r"), hit("x")}});
  ASSERT_GE(fused.size(), 2u);
  EXPECT_EQ(fused[0].id, "x");
  EXPECT_DOUBLE_EQ(fused[0].score, 1.0 / 61 + 1.0 / 63);
  EXPECT_EQ(fused[1].id, "w");  // position 1 of one list only, first met before q
  EXPECT_DOUBLE_EQ(fused[1].score, 1.0 / 61);

  // A and C both collect 1/61 + 1/63, about 0.032266, just above the 2/62, about 0.032258, of B in
  // the middle of both lists. A comes before C because the first list meets it first.
  fused = recallFuse({{hit("A"), hit("B"), hit("C")}, {hit("C"), hit("B"), hit("A")}});
  EXPECT_EQ(ids(fused), (std::vector<std::string>{"A", "C", "B"}));
  EXPECT_DOUBLE_EQ(fused[0].score, fused[1].score);
  EXPECT_DOUBLE_EQ(fused[2].score, 2.0 / 62);
}

TEST(RecallExcerptTest, WindowStartsBeforeTheFirstMatch) {
  // Overwrites six characters in place, so the text keeps its length and the match sits exactly at
  // the given position. The position must leave room for those six characters.
  auto textWithMatchAt = [](size_t at, size_t len) {
    std::string t(len, 'x');
    t.replace(at, 6, "needle");
    return t;
  };
  struct Case {
    size_t matchAt, length;
    const char* query;
    size_t wantFrom, wantLength;
  } cases[] = {
      {3000, 5000, "needle", 2550, 1800},
      {100, 5000, "needle", 0, 1800},
      {4900, 5000, "needle", 4450, 550},
      {3000, 5000, "absent words needle", 2550, 1800},  // falls back to the first token found
      {3000, 5000, "absent", 0, 1800},
      {900, 1800, "needle", 0, 1800},  // short enough to be returned whole
  };
  for (const auto& c : cases) {
    const std::string text = textWithMatchAt(c.matchAt, c.length);
    // The window is 1800 characters and starts 450 before the match: 3000 - 450 = 2550. A match at
    // 100 would start below zero, so the window is clamped to 0. A match at 4900 starts at 4450,
    // where only 550 characters are left.
    EXPECT_EQ(recallExcerpt(text, c.query), text.substr(c.wantFrom, c.wantLength)) << c.matchAt << " " << c.query;
  }
  // Characters, not bytes: a two-byte letter before the match moves the window by one character.
  const std::string wide = std::string(3000, 'x') + "é" + "needle" + std::string(2000, 'y');
  // The match is character 3001 but byte 3002. The start, 3001 - 450 = 2551, is the same in both
  // counts because only single-byte letters come before it. The 1800 characters then include the
  // two-byte letter, which makes 1801 bytes.
  EXPECT_EQ(recallExcerpt(wide, "needle"), wide.substr(2551, 1801));
}

TEST(RecallChunksTest, ParagraphsLongLinesAndTheSizeLimit) {
  const std::string longLine(4000, 'L');
  auto chunks = recallChunks(longLine + "\nnext line\nmore\n\nsecond para\n");
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0].text, std::string(1800, 'L'));
  EXPECT_EQ(chunks[0].line, 1);
  EXPECT_EQ(chunks[1].text, std::string(1800, 'L'));
  EXPECT_EQ(chunks[1].line, 1);
  EXPECT_EQ(chunks[2].text, std::string(400, 'L') + "\nnext line\nmore\n");
  EXPECT_EQ(chunks[2].line, 1);
  EXPECT_EQ(chunks[3].text, "second para\n");
  EXPECT_EQ(chunks[3].line, 5);

  // A line that would take the chunk past 1800 characters starts the next one.
  const std::string half(1000, 'h');
  // The two lines together need 2002 characters with their line ends, so the second is moved whole
  // into a new chunk instead of being split.
  chunks = recallChunks(half + "\n" + half + "\n");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].line, 2);
}

class RecallMemoryTest : public MemoryFolderTest {
 protected:
  // Scans the one fixture root. collectAll asks for the wide list as well, and exact keeps only
  // chunks that contain the query as a phrase.
  RecallMemory scan(std::string_view query, bool collectAll = false, bool exact = false) {
    return recallMemoryCandidates(Context::background(), query, {{root_, "session s1"}}, collectAll, exact);
  }
};

TEST_F(RecallMemoryTest, ChunksAreScoredLabelledAndFilteredByMode) {
  note("MEMORY.md", "deploy keys live in the vault\n\nkeys for deploy are rotated\n\nunrelated lunch order\n");
  auto got = scan("deploy keys", true);
  ASSERT_TRUE(got.status);
  ASSERT_EQ(got.keyword.size(), 2u);
  EXPECT_EQ(got.keyword[0].text, "deploy keys live in the vault");
  EXPECT_EQ(got.keyword[0].path, "MEMORY.md");
  EXPECT_EQ(got.keyword[0].source, "session s1");
  EXPECT_EQ(got.keyword[0].line, 1);
  EXPECT_EQ(got.keyword[0].id, "memory:" + root_ + ":MEMORY.md:1:0");
  EXPECT_EQ(got.keyword[1].line, 3);
  EXPECT_EQ(got.wide.size(), 3u) << "the wide list keeps chunks that score 0";
  EXPECT_FALSE(got.truncated);

  got = scan("deploy keys", false, true);
  ASSERT_EQ(got.keyword.size(), 1u) << "text mode drops a chunk that holds every word but not the query";
  EXPECT_EQ(got.keyword[0].line, 1);
  EXPECT_TRUE(got.wide.empty());
}

TEST_F(RecallMemoryTest, ALargeNoteIsReadInItsFirstTwoMebibytes) {
  std::string big(3u << 20, 'z');
  // Line ends every 1000 characters keep each line below the chunk limit, so the words planted
  // next stay in one piece. Neither position falls on a line end.
  for (size_t i = 1000; i < big.size(); i += 1000) big[i] = '\n';
  big.replace((1u << 20), 6, "early1");
  big.replace((5u << 19), 6, "lately");  // at 2.5 MiB: past the file's share
  note("MEMORY.md", big);
  auto got = scan("early1");
  EXPECT_TRUE(got.truncated);
  EXPECT_EQ(got.keyword.size(), 1u);
  EXPECT_TRUE(scan("lately").keyword.empty());
}

TEST_F(RecallMemoryTest, ACancelledScanEndsWithTheContextsError) {
  note("MEMORY.md", "deploy keys\n");
  auto [ctx, cancel] = withCancel(Context::background());
  // Cancelled before the scan starts. The note does match the query, so an empty result can only
  // come from the cancellation.
  cancel();
  auto got = recallMemoryCandidates(ctx, "deploy", {{root_, "x"}}, false, false);
  EXPECT_FALSE(got.status);
  EXPECT_TRUE(got.keyword.empty());
}

class RecallHistoryTest : public testing::ProjectDBTest {
 protected:
  // Every row gets the same creation time, so the order of equally scored rows has to come from
  // the order of insertion.
  void add(std::string_view key, std::string_view role, std::string_view content) {
    exec("INSERT INTO conversations(session_key, role, content, created_at) VALUES(?,?,?,'2026-01-02 03:04:05')",
         dbArgs(key, role, content));
  }
};

TEST_F(RecallHistoryTest, KeywordListNewestFirstAndTextModeExact) {
  add("a", "user", "deploy keys rotate each spring");
  add("b", "assistant", "deploy keys rotate each spring");
  add("c", "user", "keys to deploy are kept elsewhere");
  add("d", "tool", "deploy keys in a tool row are not history");
  const auto all = [](std::string_view) { return true; };
  // Text mode wants the phrase itself: c has both words in another order and is dropped, and d is
  // dropped for its role. The score checked below is the fused one for position 1, not the keyword
  // score of 50.
  auto got = recallConversationCandidates(Context::background(), "deploy keys", "text", all);
  ASSERT_TRUE(got.status) << got.status.error().text();
  ASSERT_EQ(got.hits.size(), 2u);
  EXPECT_EQ(got.hits[0].session, "b") << "equal scores: the newer row first";
  EXPECT_EQ(got.hits[0].role, "assistant");
  EXPECT_EQ(got.hits[0].created, "2026-01-02 03:04:05");
  EXPECT_EQ(got.hits[1].session, "a");
  EXPECT_DOUBLE_EQ(got.hits[0].score, 1.0 / 61);

  // The callback decides by session key which conversations may appear. With b refused, a leads
  // through the phrase bonus, 50 against 30 for c.
  got = recallConversationCandidates(Context::background(), "deploy keys", "", [](std::string_view k) { return k != "b"; });
  EXPECT_EQ(ids(got.hits).size(), 2u);
  EXPECT_EQ(got.hits[0].session, "a");
  EXPECT_EQ(got.hits[1].session, "c") << "outside text mode every word found is enough";
}

TEST_F(RecallHistoryTest, AllScopesSearchProjectsAndConversationsOutsideThem) {
  Config c = *config();
  c.workspaceDir = dir_.file("ws");
  publishConfig(c);
  const std::string project = saveNamed("Ops \"team\"");
  assign("p1", project);
  // This conversation is assigned to a project that does not exist, so it must yield neither a
  // project folder nor a private one.
  assign("gone", "no-such-project");
  add("loose", "user", "a message outside any project");

  // With the flag off, a session in a project searches that project's folder alone. Quotes inside
  // the project name are escaped in the label.
  auto own = recallMemoryRoots(withSessionKeyValue(Context::background(), "p1"), false);
  ASSERT_TRUE(own);
  ASSERT_EQ(own->size(), 1u);
  EXPECT_EQ((*own)[0].label, "project \"Ops \\\"team\\\"\"");

  auto roots = recallMemoryRoots(withSessionKeyValue(Context::background(), "p1"), true);
  ASSERT_TRUE(roots) << roots.error().text();
  std::vector<std::string> labels;
  for (const auto& r : *roots) labels.push_back(r.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"project \"Ops \\\"team\\\"\"", "session loose"}))
      << "no private folder for a conversation in a project, none for one whose project is gone, and the "
         "workspace only without a key";

  roots = recallMemoryRoots(Context::background(), false);
  ASSERT_TRUE(roots);
  ASSERT_FALSE(roots->empty());
  EXPECT_EQ((*roots)[0].label, "agent workspace");
  EXPECT_EQ((*roots)[0].path, dir_.file("ws"));
}

}  // namespace
}  // namespace kelto
