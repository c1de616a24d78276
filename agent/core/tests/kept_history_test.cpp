// A conversation's rows kept across reads: every change to a row read before is in the next read,
// on a real SQLite database (where rows are kept) and on PostgreSQL (where they are not).
#include "core/kept_history.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_db_fixture.hpp"
#include "core/store.hpp"

namespace kelto {
namespace {

// Changes conversation rows in many ways between two history reads and checks that the second read
// shows what the database holds. One test needs no database and checks how a statement's text is
// classified; the others run on each backend through a shared fixture. They follow one pattern:
// read once so that rows may be kept, make a change, take the hit counter, read again. The counter
// tells an answer from kept rows apart from a fresh read, which the returned texts alone cannot
// do. Hits are expected on SQLite only.
const Context keptBG = Context::background();

// A failed ASSERT leaves only this function, not its caller. The main test therefore wraps each
// change in ASSERT_NO_FATAL_FAILURE, which stops it there.
void run(std::string_view sql, const DBArgs& args = {}) {
  auto r = agentDB()->exec(keptBG, sql, args);
  ASSERT_TRUE(r) << sql << ": " << r.error().text();
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failed
// insert the caller gets 0 and goes on.
std::int64_t added(const std::string& key, const std::string& content) {
  auto id = insertMessageWithImage(keptBG, key, "user", content, "");
  EXPECT_TRUE(id) << id.error().text();
  return id.value_or(0);
}

TEST(KeptHistoryWritesTest, OnlyUpdatesOfUnreadColumnsLeaveRowsWhole) {
  // updatesUnread goes with updates that set only columns the history does not read; all goes with
  // statements not tied to single known rows, such as rewritten ids, a column list in parentheses
  // or a change of table. Names inside a subquery or a string literal must not count: "content" in
  // the nested SELECT leaves the update unread, and a title spelling "conversation_summaries" does
  // not touch that table. With two statements in one text, the second one's content update rules
  // out updatesUnread.
  const struct {
    const char* sql;
    bool updatesUnread;
    bool all;
  } cases[] = {
      {"UPDATE conversations SET activity_json=? WHERE id=? AND session_key=?", true, false},
      {"update OR IGNORE Conversations set question_dismissed=1, activity_json='' where id=?", true, false},
      {"UPDATE conversations SET activity_json=(SELECT content FROM x WHERE role=1), voice_played=1 WHERE "
       "id=?",
       true, false},
      {"UPDATE conversations SET content=?, activity_json=? WHERE id=?", false, false},
      {"UPDATE conversations SET activity_json=?, ROLE='x' WHERE id=?", false, false},
      {"UPDATE conversations SET (activity_json, content) = (?, ?) WHERE id=?", false, true},
      {"UPDATE conversations SET activity_json='' WHERE id=1; UPDATE conversations SET content='x'", false,
       false},
      {"UPDATE conversations SET id=id+1000 WHERE id=?", false, true},
      {"INSERT INTO conversations(session_key,role,content) VALUES(?,'user',?)", false, false},
      {"DELETE FROM conversation_summaries", false, true},
      {"UPDATE session_template_runs SET initial_message=? WHERE request_id=?", false, true},
      {"ALTER TABLE conversations ADD COLUMN x TEXT", false, true},
      {"UPDATE session_meta SET title='conversation_summaries' WHERE session_key=?", false, false},
      {"SELECT initial_message FROM session_template_runs", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const HistoryWrites w = historyWritesOf(c.sql);
    EXPECT_EQ(w.updatesUnread, c.updatesUnread);
    EXPECT_EQ(w.all, c.all);
  }
}

class KeptHistoryTest : public testing::OnEachDBBackend<testing::AgentDBTest> {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(openDB());
    // A skip raised while opening the database ends only that call, so SetUp has to stop by itself
    // before it touches tables.
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(prepareBaseTables());
    ASSERT_NO_FATAL_FAILURE(prepareHistoryReaderTables());
    // Comes after the base tables because it alters one of them. It supplies the column that
    // stands for data the history does not read.
    ASSERT_NO_FATAL_FAILURE(exec("ALTER TABLE conversations ADD COLUMN activity_json TEXT DEFAULT ''"));
  }

  std::vector<std::string> history(const std::string& key) {
    auto got = getConversationHistorySince(keptBG, key, -1, 0);
    EXPECT_TRUE(got) << got.error().text();
    std::vector<std::string> texts;
    for (const Message& m : got.value_or(std::vector<Message>{})) {
      const auto* s = std::get_if<std::string>(&m.content);
      texts.push_back(s ? *s : "<none>");
    }
    return texts;
  }

  bool sqlite() const { return backend_ == testing::DBBackend::kSQLite; }
};

KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(KeptHistoryTest);

// Each case names the texts wanted after its change and whether kept rows may supply them. Only an
// added row, another conversation's row and an unread column allow that; the other changes must
// force a fresh read.
TEST_P(KeptHistoryTest, EveryChangeToAReadRowIsInTheNextRead) {
  struct Rows {
    std::int64_t first, gap, other, second, third;  // gap: deleted before the read; other: another conversation's
  };
  const std::vector<std::string> plain = {"m1", "m2", "m3"};
  const struct Case {
    const char* name;
    std::function<void(const std::string& key, const Rows&)> change;
    std::vector<std::string> want;
    bool served = false;  // from kept rows, on SQLite
    bool kinds = false;   // the second row a template start, the third a summary
  } cases[] = {
      {"a row added", [](const auto& key, const Rows&) { added(key, "m4"); },
       {"m1", "m2", "m3", "m4"}, true},
      {"another conversation's row added", [](const auto&, const Rows&) { added("other", "x"); },
       plain, true},
      {"a column the history does not read",
       [](const auto&, const Rows& r) {
         run("UPDATE conversations SET activity_json='{}' WHERE id=?", dbArgs(r.second));
       },
       plain, true},
      {"a row's text",
       [](const auto&, const Rows& r) {
         run("UPDATE conversations SET content='edited' WHERE id=?", dbArgs(r.second));
       },
       {"m1", "edited", "m3"}},
      {"a row deleted",
       [](const auto&, const Rows& r) { run("DELETE FROM conversations WHERE id=?", dbArgs(r.second)); },
       {"m1", "m3"}},
      {"a row inserted with an earlier id",
       [](const auto& key, const Rows& r) {
         // The freed id lies between those of m1 and m2, so the new row belongs in the middle.
         // With ids 1 to 5 given out in the order of the inserts below, "back" takes id 2 and m2
         // has 4. Fetching only rows after the last kept id would miss it.
         run("INSERT INTO conversations (id, session_key, role, content) VALUES (?, ?, 'user', 'back')",
                dbArgs(r.gap, key));
       },
       {"m1", "back", "m2", "m3"}},
      {"another conversation's row moved in",
       [](const auto& key, const Rows& r) {
         // The moved row keeps its old id, which also lies between m1 and m2, so it too appears in
         // the middle and not at the end.
         run("UPDATE conversations SET session_key=? WHERE id=?", dbArgs(key, r.other));
       },
       {"m1", "moved", "m2", "m3"}},
      {"a template run's text",
       [](const auto&, const Rows&) {
         // The conversations table is not touched here. The text shown for the second row comes
         // from the run it points to, so a change to that other table has to reach the history as
         // well.
         run("UPDATE session_template_runs SET initial_message='asked again'");
       },
       {"m1", "asked again", "so far"}, false, true},
      {"the summaries emptied", [](const auto&, const Rows&) { run("DELETE FROM conversation_summaries"); },
       {"m1", "the run asked", "<none>"}, false, true},
      {"a row's text in a transaction",
       [](const auto&, const Rows& r) {
         auto tx = agentDB()->begin(keptBG);
         ASSERT_TRUE(tx) << tx.error().text();
         ASSERT_TRUE(tx->exec(keptBG, "UPDATE conversations SET content='in tx' WHERE id=?", dbArgs(r.first)));
         ASSERT_TRUE(tx->commit());
       },
       {"in tx", "m2", "m3"}},
      {"a row's text rolled back",
       [](const auto&, const Rows& r) {
         auto tx = agentDB()->begin(keptBG);
         ASSERT_TRUE(tx) << tx.error().text();
         ASSERT_TRUE(tx->exec(keptBG, "UPDATE conversations SET content='undone' WHERE id=?", dbArgs(r.first)));
         // The texts end up as they were, yet the case does not ask for a hit: after a rollback
         // the next read is expected to go to the database.
         ASSERT_TRUE(tx->rollback());
       },
       plain},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A key of its own for each case keeps rows left by earlier cases out of the expected lists.
    const std::string key = "k" + std::to_string(++n);
    Rows r{};
    r.first = added(key, "m1");
    // The order of these inserts matters: gap and other must get ids between first and second for
    // the two cases that put a row in the middle.
    r.gap = added("other", "gone");
    r.other = added("other", "moved");
    r.second = added(key, "m2");
    r.third = added(key, "m3");
    // Done before the first read, so the gap is already there when rows are kept and the deletion
    // is not part of the change under test.
    ASSERT_NO_FATAL_FAILURE(exec("DELETE FROM conversations WHERE id=?", dbArgs(r.gap)));
    std::vector<std::string> before = plain;
    if (c.kinds) {
      // The local named run hides the helper function of that name in this block, so the
      // statements here go through the fixture's exec.
      const std::string run = "run-" + std::to_string(n), summary = "sum-" + std::to_string(n);
      ASSERT_NO_FATAL_FAILURE(exec("INSERT INTO session_template_runs VALUES (?, 'the run asked')", dbArgs(run)));
      ASSERT_NO_FATAL_FAILURE(exec("INSERT INTO conversation_summaries VALUES (?, 'so far')", dbArgs(summary)));
      ASSERT_NO_FATAL_FAILURE(exec(
          "UPDATE conversations SET message_kind='template_start', template_input_id=? WHERE id=?",
          dbArgs(run, r.second)));
      ASSERT_NO_FATAL_FAILURE(exec(
          "UPDATE conversations SET message_kind='context_summary', template_input_id=? WHERE id=?",
          dbArgs(summary, r.third)));
      // The stored texts m2 and m3 no longer show: each of the two rows now takes its text from
      // the run or summary that its template_input_id names.
      before = {"m1", "the run asked", "so far"};
    }
    // Besides checking the start state, this read is what gives the cache rows to keep; without it
    // no case could be served.
    EXPECT_EQ(history(key), before);
    ASSERT_NO_FATAL_FAILURE(c.change(key, r));
    // Taken after the change and just before the read, so the difference below counts that one
    // read alone.
    const std::uint64_t hits = keptHistory().hitsForTesting();
    EXPECT_EQ(history(key), c.want);
    EXPECT_EQ(keptHistory().hitsForTesting() - hits, c.served && sqlite() ? 1U : 0U);
    // The read after it has what the database holds, served or not.
    EXPECT_EQ(history(key), c.want);
  }
}

TEST_P(KeptHistoryTest, AnEditCommittedAfterAReadIsInTheReadAfterIt) {
  const std::int64_t first = added("k", "m1");
  added("k", "m2");
  EXPECT_EQ(history("k"), (std::vector<std::string>{"m1", "m2"}));
  auto tx = agentDB()->begin(keptBG);
  ASSERT_TRUE(tx) << tx.error().text();
  // The edit is executed but not committed, so the next read, which is made outside the
  // transaction, must still return m1.
  ASSERT_TRUE(tx->exec(keptBG, "UPDATE conversations SET content='late' WHERE id=?", dbArgs(first)));
  // Read while the edit is not committed: the rows as they stand, and kept again on SQLite.
  EXPECT_EQ(history("k"), (std::vector<std::string>{"m1", "m2"}));
  ASSERT_TRUE(tx->exec(keptBG, "INSERT INTO conversations (session_key, role, content) VALUES ('k', 'user', 'm3')"));
  ASSERT_TRUE(tx->commit());
  // Both the edit and the new row must show. A cache that took the edit as settled when it was
  // executed would have kept m1 again in the read between, then added only the new row and
  // answered m1, m2, m3.
  EXPECT_EQ(history("k"), (std::vector<std::string>{"late", "m2", "m3"}));
}

TEST_P(KeptHistoryTest, ALongQuietConversationIsServedAfterManyOtherChanges) {
  added("k", "m1");
  EXPECT_EQ(history("k"), (std::vector<std::string>{"m1"}));
  // More changes than the log holds, none to the conversation's row: its kept rows are read again.
  for (int i = 0; i < 5000; ++i) added("busy", "x");
  const std::uint64_t hits = keptHistory().hitsForTesting();
  EXPECT_EQ(history("k"), (std::vector<std::string>{"m1"}));
  // No hit for the first read after the flood: with the log overrun, nothing proves that the kept
  // rows are still current, so they cannot be used even though they are.
  EXPECT_EQ(keptHistory().hitsForTesting(), hits);
  EXPECT_EQ(history("k"), (std::vector<std::string>{"m1"}));
  // One hit over both reads, and it belongs to the second: the read before it kept the rows
  // afresh.
  EXPECT_EQ(keptHistory().hitsForTesting() - hits, sqlite() ? 1U : 0U);
}

}  // namespace
}  // namespace kelto
