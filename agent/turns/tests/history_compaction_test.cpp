// History compaction end to end on both back ends: the swap of a summary for the older rows, the
// archive, the refusals that leave everything as it was, rotation and the kept tail.
#include "turns/history_compaction.hpp"

#include <gtest/gtest.h>

#include "turns/compaction_source.hpp"
#include "turns/compaction_status.hpp"
#include "turns/compaction_store.hpp"
#include "turns/live_turn.hpp"
#include "turns/tests/compaction_fixture.hpp"
#include "turns/turn_control.hpp"

namespace kelto::testing {
namespace {

using CompactionTest = OnEachDBBackend<CompactionDBTest>;

// A keep count of 0 keeps the 6 newest of these 12 rows, so ids[0] to ids[5] form the span that
// gets replaced. The test follows that span through the live table, the archive, the session
// totals and the checkpoint hook.
TEST_P(CompactionTest, OlderRowsBecomeOneSummaryRowAndGoToTheArchive) {
  const auto ids = seed("c1", 12, 2000);
  exec("INSERT INTO session_meta(session_key,title,last_in,last_out) VALUES('c1','Plans',500,40)");
  // The hook below holds a reference to this vector, so it may run only while the test body does.
  // Comparing the whole vector later also proves that the hook ran exactly once.
  std::vector<std::pair<std::int64_t, std::int64_t>> checkpoints;
  CompactionHooks hooks;
  hooks.saveCompactionHistoryTx = [&](const Context&, DBTx&, const std::string& session, std::int64_t boundary,
                                      std::int64_t count) -> Status {
    EXPECT_EQ(session, "c1");
    checkpoints.emplace_back(boundary, count);
    return {};
  };
  setCompactionHooks(std::move(hooks));

  auto result = compactHistorySnapshot(bg_, "c1", 0, true, false);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->compacted, 6);
  EXPECT_EQ(result->kept, 6);
  EXPECT_GT(result->beforeTokens, result->afterTokens);
  EXPECT_TRUE(result->summary.starts_with(kSummaryHead)) << result->summary;
  EXPECT_EQ(checkpoints, (std::vector<std::pair<std::int64_t, std::int64_t>>{{ids[5], 6}}));
  ASSERT_FALSE(systems_.empty());
  EXPECT_EQ(systems_.front(), kCompactionSystemPrompt);
  // Pins the prompt's length in bytes, so adding or dropping even one character fails here until
  // the number is changed too.
  EXPECT_EQ(kCompactionSystemPrompt.size(), 789u);

  // The summary row stands where the replaced span ended; the kept rows are untouched.
  const auto live = rows("SELECT id, role, message_kind, content FROM conversations WHERE session_key='c1' ORDER BY id");
  ASSERT_EQ(live.size(), 7u);
  // The summary row takes over the id of the last replaced row, so ordering by id still puts it
  // before the kept rows. Its content is just this short receipt.
  const std::string receiptStart = fmt::format("{}|user|context_summary|{} Archived 6 messages; ~", ids[5], kReceiptHead);
  EXPECT_TRUE(live.front().starts_with(receiptStart)) << live.front();
  EXPECT_EQ(rows("SELECT id FROM conversations WHERE session_key='c1' AND id>? ORDER BY id", dbArgs(ids[5])).size(), 6u);
  auto history = getConversationHistorySince(bg_, "c1", -1, 0);
  ASSERT_TRUE(history);
  // The reader returns the full summary where the table row holds only the receipt. std::get
  // throws if the content is not a string.
  EXPECT_EQ(std::get<std::string>(history->front().content), result->summary);

  // Doubled braces are literal ones for fmt: with id 2 the second pattern gives
  // 2|compact|Plans|{"row":2}. Rows at even indexes have no activity, so their last column is
  // empty.
  EXPECT_EQ(rows("SELECT id, reason, session_title, activity_json FROM conversations_deleted ORDER BY id"),
            (std::vector<std::string>{
                fmt::format("{}|compact|Plans|", ids[0]), fmt::format("{}|compact|Plans|{{\"row\":{}}}", ids[1], ids[1]),
                fmt::format("{}|compact|Plans|", ids[2]), fmt::format("{}|compact|Plans|{{\"row\":{}}}", ids[3], ids[3]),
                fmt::format("{}|compact|Plans|", ids[4]), fmt::format("{}|compact|Plans|{{\"row\":{}}}", ids[5], ids[5])}));
  // The 500 and 40 inserted at the start must be gone, as they counted a history that has since
  // been replaced.
  EXPECT_EQ(one("SELECT last_in || '|' || last_out FROM session_meta WHERE session_key='c1'"), "0|0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM conversation_summaries"), "1");
}

// The first run leaves 7 rows, a summary and 6 kept ones, and the second seed makes that 15. The
// earlier summary row is now the oldest, so it falls into the span that the second run replaces,
// and its text must be carried over.
TEST_P(CompactionTest, ALaterCompactionCarriesTheEarlierSummaryAndKeepsTheFirstArchivedCopy) {
  const auto ids = seed("c2", 12, 2000);
  auto first = compactHistorySnapshot(bg_, "c2", 0, true, false);
  ASSERT_TRUE(first) << first.error().text();
  seed("c2", 8, 2000);
  auto second = compactHistorySnapshot(bg_, "c2", 0, true, false);
  ASSERT_TRUE(second) << second.error().text();
  const std::string firstBody = "Summary 1 of the earlier messages.";
  EXPECT_NE(second->summary.find(std::string(kLedgerMarker) + "\n" + firstBody), std::string::npos)
      << second->summary;
  // The summary row reused the id of row 6; the archive keeps that row's own text.
  EXPECT_EQ(one("SELECT role || '|' || reason FROM conversations_deleted WHERE id=?", dbArgs(ids[5])),
            "assistant|compact");
  // The second run archives a row with the same id again. If a duplicate id overwrote the archived
  // row, the receipt would stand here instead of the original text.
  EXPECT_TRUE(one("SELECT content FROM conversations_deleted WHERE id=?", dbArgs(ids[5])).starts_with("assistant message 5"));
}

// Each change is made from inside the summary call, after the rows were read and before the swap.
// A swap that trusted the first read would lose or misplace the change, so the run has to refuse.
TEST_P(CompactionTest, AConversationThatChangedDuringTheSummaryKeepsEveryRow) {
  struct Case {
    const char* name;
    std::function<void(CompactionTest&, const std::vector<std::int64_t>&)> change;
  } cases[] = {
      {"appended", [](CompactionTest& t, const auto&) { t.row("c3", "user", "one more"); }},
      {"edited", [](CompactionTest& t, const auto& ids) {
         t.exec("UPDATE conversations SET content='edited' WHERE id=?", dbArgs(ids[2]));
       }},
      {"deleted", [](CompactionTest& t, const auto& ids) {
         t.exec("DELETE FROM conversations WHERE id=?", dbArgs(ids[1]));
       }},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM conversations");
    const auto ids = seed("c3", 12, 2000);
    // Lets the change happen on the first summary call only, should one compaction ask for more
    // than one summary.
    bool changed = false;
    // The callback refers to this pass's case, ids and flag, so each pass must set a new one.
    onSummary_ = [&](std::size_t) -> Result<std::string> {
      if (!changed) {
        changed = true;
        c.change(*this, ids);
      }
      return std::string("Short summary.");
    };
    // The cases share one session key, so a lock left behind by a refused run would surface in the
    // next case as a different error.
    auto result = compactHistorySnapshot(bg_, "c3", 0, true, false);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text(),
              "Conversation changed during compaction; the original history was kept. Try again when it is idle")
        << c.name;
    // These counts cover whole tables, not one session. They hold across the loop only because a
    // refused run leaves nothing behind.
    EXPECT_EQ(one("SELECT COUNT(*) FROM conversations WHERE message_kind='context_summary'"), "0") << c.name;
    EXPECT_EQ(one("SELECT COUNT(*) FROM conversations_deleted"), "0") << c.name;
    EXPECT_EQ(one("SELECT COUNT(*) FROM conversation_summaries"), "0") << c.name;
  }
}

// The three runs build on each other: a pending step stops the first, a step added during the
// summary stops the second, and the third succeeds. A refusal must leave the steps in place,
// because the last run has to archive all three.
TEST_P(CompactionTest, RotationArchivesEveryStepAndRefusesAnUnfinishedOrChangedToolHistory) {
  // The model history holds a large tool result that the stored rows do not, so a summary of every
  // row still saves space while all rows stay.
  const auto ids = seed("r1", 10, 100);
  const std::int64_t done = step("r1", ids[8], "succeeded", std::string(40000, 'o'));
  const std::int64_t pending = step("r1", ids[9], "pending", "");

  auto refused = compactHistorySnapshot(bg_, "r1", 50, true, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), fmt::format("Inspect unfinished execution #{} before rotating context", pending));

  // A failed step counts as finished, so this is enough to lift the first refusal.
  ASSERT_TRUE(finishExecutionStep(bg_, pending, "shell", R"({"command":"ls"})", "failed", "no"));
  std::int64_t late = 0;
  onSummary_ = [&](std::size_t) -> Result<std::string> {
    // The stored rows stay the same here and only a step is added, which is why the error names
    // the tool history and not the conversation.
    if (late == 0) late = step("r1", ids[9], "succeeded", "late result");
    return std::string("Short summary.");
  };
  auto changed = compactHistorySnapshot(bg_, "r1", 50, true, true);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), "Tool history changed during compaction; the original history was kept");
  EXPECT_EQ(one("SELECT COUNT(*) FROM conversation_tool_steps"), "3");

  onSummary_ = {};
  auto rotated = compactHistorySnapshot(bg_, "r1", 50, true, true);
  ASSERT_TRUE(rotated) << rotated.error().text();
  // Rotation lets all 10 rows stay under a keep count of 50. Without rotation the same count still
  // gives up one of 10 rows, as KeepCountsAndTheTailBound shows.
  EXPECT_EQ(rotated->kept, 10);
  EXPECT_EQ(rotated->compacted, 0);
  EXPECT_NE(rotated->summary.find("[Context rotation] Recent messages are kept verbatim."), std::string::npos);
  const auto live = rows("SELECT id, message_kind FROM conversations WHERE session_key='r1' ORDER BY id");
  ASSERT_EQ(live.size(), 11u);
  EXPECT_TRUE(live.back().ends_with("|context_summary")) << live.back();
  // No row was replaced, so there is no id to reuse and the summary becomes a new last row.
  // std::stoll stops at the separator: "11|context_summary" gives 11.
  EXPECT_GT(std::stoll(live.back()), ids.back());
  EXPECT_EQ(one("SELECT COUNT(*) FROM conversation_tool_steps"), "0");
  EXPECT_EQ(rows("SELECT id FROM conversation_tool_steps_deleted ORDER BY id"),
            (std::vector<std::string>{std::to_string(done), std::to_string(pending), std::to_string(late)}));
  EXPECT_EQ(one("SELECT COUNT(*) FROM conversations_deleted"), "0");
}

// Runs each TEST_P above once per back end. The name function has to give a different suffix for
// each value, as GoogleTest rejects duplicate test names.
INSTANTIATE_TEST_SUITE_P(, CompactionTest,
                         ::testing::Values(DBBackend::kSQLite, DBBackend::kPostgres), dbBackendName);

// Used with TEST_F, so these tests run once and not once per back end.
class CompactionRulesTest : public CompactionDBTest {};

// The first three cases have 10 rows. A count of 0 means the default of 6, 1 is raised to the
// minimum of 2, and 50 is cut to 9 so that at least the bulk row is replaced.
TEST_F(CompactionRulesTest, KeepCountsAndTheTailBound) {
  struct Case {
    std::int64_t keep;
    std::size_t lastRowBytes;  // large recent rows shrink the tail towards 2
    std::int64_t kept;
  } cases[] = {{0, 100, 6}, {1, 100, 2}, {50, 100, 9}, {0, 12000, 2}};
  int n = 0;
  for (const Case& c : cases) {
    // A session of its own for each case keeps the rows of earlier cases out of the count, so no
    // table has to be cleared.
    const std::string session = fmt::format("k{}", n++);
    row(session, "user", std::string(20000, 'x'));  // the bulk that compaction removes
    seed(session, 9, 100);
    if (c.lastRowBytes > 100) {
      // Any two of these rows already hold 24000 bytes, yet 2 stay: the size bound shrinks the
      // tail from 6 but does not go below the minimum.
      for (int i = 0; i < 3; ++i) row(session, i % 2 == 0 ? "assistant" : "user", std::string(c.lastRowBytes, 'y'));
    }
    auto result = compactHistorySnapshot(bg_, session, c.keep, true, false);
    ASSERT_TRUE(result) << c.keep << ": " << result.error().text();
    EXPECT_EQ(result->kept, c.kept) << c.keep << " " << c.lastRowBytes;
  }
}

// Refusing with errAlreadyCompact must also leave ids and contents as they were, which the before
// and after queries compare.
TEST_F(CompactionRulesTest, NothingToReplaceIsAlreadyCompact) {
  struct Case {
    const char* name;
    std::function<void(CompactionRulesTest&, const std::string&)> fill;
    bool rotate;
  } cases[] = {
      {"two rows", [](CompactionRulesTest& t, const std::string& s) { t.seed(s, 2, 100); }, false},
      {"only an earlier summary before the kept rows",
       [](CompactionRulesTest& t, const std::string& s) {
         // The row in conversations holds only a receipt and points to this text through
         // template_input_id. With 2 rows kept, that summary row is the only older one, and
         // summarizing it again would gain nothing.
         t.exec("INSERT INTO conversation_summaries(id,content) VALUES('sum-1',?)",
                dbArgs(std::string(kSummaryHead) + "Earlier work."));
         t.exec("INSERT INTO conversations(session_key,role,content,message_kind,template_input_id) "
                "VALUES(?,'user','receipt','context_summary','sum-1')",
                dbArgs(s));
         t.seed(s, 2, 100);
       },
       false},
      {"a summary that saves too little",
       [](CompactionRulesTest& t, const std::string& s) {
         // The 2000-byte summary is longer than the small rows it would replace, so even the wider
         // span tried after the first attempt cannot save space.
         t.seed(s, 8, 60);
         t.onSummary_ = [](std::size_t) -> Result<std::string> { return std::string(2000, 's'); };
       },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string session = fmt::format("a{}", n++);
    // Must come before fill, because the last case sets its own callback there.
    onSummary_ = {};
    c.fill(*this, session);
    const auto before = rows("SELECT id, content FROM conversations WHERE session_key=? ORDER BY id", dbArgs(session));
    auto result = compactHistorySnapshot(bg_, session, 0, true, c.rotate);
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(errorIs(result.error(), errAlreadyCompact())) << c.name << ": " << result.error().text();
    EXPECT_EQ(rows("SELECT id, content FROM conversations WHERE session_key=? ORDER BY id", dbArgs(session)), before)
        << c.name;
  }
  // Sessions are numbered from 0, so a2 is the third case. The log shows that the tail was cut
  // from 6 to 2 before the run gave up.
  EXPECT_FALSE(logsContaining("[context-budget] broadening compaction session=\"a2\" keep=6->2").empty());
  // With rotation a two-row conversation still compacts, when its tool output is what fills it.
  const auto two = seed("a3", 2, 100);
  // The 2000-byte summary from the last case is still in force. It saved nothing against eight
  // small rows but does against 40000 bytes of tool output.
  step("a3", two[1], "succeeded", std::string(40000, 'o'));
  auto rotated = compactHistorySnapshot(bg_, "a3", 0, true, true);
  ASSERT_TRUE(rotated) << rotated.error().text();
  EXPECT_EQ(rotated->kept, 2);
}

// The refusals come one after another on the same session, so each block has to undo its state
// before the next, or the wrong error would appear.
TEST_F(CompactionRulesTest, RefusalsBeforeAnyModelCall) {
  seed("b1", 12, 2000);
  {
    // Holding the lock stands for a compaction in progress. It is released at the end of this
    // block.
    auto held = tryCompactionLock("b1");
    ASSERT_TRUE(held.owns_lock());
    auto result = compactHistorySnapshot(bg_, "b1", 0, true, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Context compaction is already running for this conversation");
  }
  markTurnActive("b1");
  auto busy = compactHistorySnapshot(bg_, "b1", 0, true, false);
  // Ends the turn before the assertions, since a failing ASSERT returns at once and would leave
  // the session marked as active.
  markTurnDone("b1");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(errorIs(busy.error(), errSessionRunning()));

  // This switch stops the automatic entry point. It stays off for the rest of the test, yet the
  // canceled call below still reports its own error.
  setAutoCompact("b1", false);
  auto off = automaticCompactHistory(bg_, "b1", 0);
  ASSERT_FALSE(off);
  EXPECT_TRUE(errorIs(off.error(), errAutoCompactOff()));

  auto noKey = compactHistorySnapshot(bg_, "", 0, true, false);
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().text(), "session_key is required");

  // An ended context stops the work with its own error.
  const CancelableContext ended = withCancel(bg_);
  ended.cancel();
  auto canceled = compactHistorySnapshot(ended.ctx, "b1", 0, false, false);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(errorIs(canceled.error(), errCanceled())) << canceled.error().text();
  // Covers all five refusals above: none of them got as far as asking for a summary.
  EXPECT_EQ(summaryCalls(), 0u);
  EXPECT_EQ(one("SELECT COUNT(*) FROM conversations WHERE session_key='b1'"), "12");
}

// The failure path has to clear the progress entry and release the lock as well. Otherwise the
// conversation would look busy and later compactions would be refused.
TEST_F(CompactionRulesTest, AFailingSummaryChangesNothing) {
  seed("f1", 12, 2000);
  onSummary_ = [](std::size_t) -> Result<std::string> { return fail("model unavailable"); };
  auto result = compactHistorySnapshot(bg_, "f1", 0, true, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Could not summarize context: model unavailable");
  EXPECT_EQ(one("SELECT COUNT(*) FROM conversations WHERE session_key='f1'"), "12");
  EXPECT_FALSE(compactionProgressFor("f1").has_value());
  EXPECT_FALSE(compactionLockHeld("f1"));
}

// Counts below 1000 are printed as they are, and larger ones are rounded to the nearest thousand:
// 1499 gives 1K and 1500 gives 2K. The receipt uses the same rule, so 12345 becomes 12K while 900
// stays 900.
TEST(CompactionTexts, ReceiptAndTokenCounts) {
  struct Case {
    std::int64_t n;
    const char* text;
  } cases[] = {{0, "0"}, {999, "999"}, {1000, "1K"}, {1499, "1K"}, {1500, "2K"}, {25400, "25K"}};
  for (const Case& c : cases) EXPECT_EQ(kTokens(c.n), c.text) << c.n;
  EXPECT_EQ(kReceiptHead.size(), 95u);
  EXPECT_EQ(compactionReceipt(6, 12345, 900), std::string(kReceiptHead) + " Archived 6 messages; ~12K → ~900 tokens.");
}

TEST(CompactionTexts, TailCountsFollowTheRowsOrTheModelHistory) {
  const std::vector<Message> rows{{.localID = 5, .role = "user", .content = std::string(40, 'a')},
                                  {.localID = 9, .role = "assistant", .content = std::string(8, 'b')}};
  // Entry i is the cost of keeping the rows from i to the end, and the last entry is the empty
  // tail. The numbers fit a quarter of the length plus 6: 40 bytes give 16 and 8 bytes give 8.
  EXPECT_EQ(compactionTailTokenCounts(rows, nullptr), (std::vector<std::int64_t>{16 + 8, 8, 0}));
  // A derived message (id 0) counts for the row before it; one before every row for none.
  const std::vector<Message> model{{.localID = 0, .role = "user", .content = std::string(400, 'n')},
                                   {.localID = 5, .role = "user", .content = std::string(40, 'a')},
                                   {.localID = 0, .role = "assistant", .content = std::string(80, 't')},
                                   {.localID = 9, .role = "assistant", .content = std::string(8, 'b')}};
  // The 80-byte derived message costs 26 and is added to row 5, giving 50 in all. The 400-byte one
  // comes before every row, so it appears in no entry.
  EXPECT_EQ(compactionTailTokenCounts(rows, &model), (std::vector<std::int64_t>{16 + 26 + 8, 8, 0}));
}

}  // namespace
}  // namespace kelto::testing
