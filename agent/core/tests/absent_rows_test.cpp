// Which statements void a kept absence, and when, through a real SQLite database.
#include "core/absent_rows.hpp"

#include <gtest/gtest.h>

#include "core/db/database.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

TEST(AbsentRowsTest, OnlyWritesNamingAWatchedTableCount) {
  const struct {
    const char* sql;
    unsigned tables;
  } cases[] = {
      {"INSERT INTO agent_work(session_key) VALUES (?)", 1U << static_cast<unsigned>(RowTable::agentWork)},
      {"update Goal_Modes set status='x'", 1U << static_cast<unsigned>(RowTable::goalModes)},
      {"DELETE FROM agent_work_events WHERE work_id IN (SELECT id FROM agent_work)",
       1U << static_cast<unsigned>(RowTable::agentWork)},
      {"DELETE FROM agent_work_events WHERE work_id=?", 0},
      {"SELECT * FROM cycle_loops WHERE session_key=?", 0},
      {"UPDATE session_meta SET title='process_runs' WHERE session_key=?", 0},  // a literal, not a table
      // A conversation's steps are found through its rows: moving a row moves its steps.
      {"INSERT INTO conversation_tool_steps(message_id) VALUES (?)",
       1U << static_cast<unsigned>(RowTable::toolSteps)},
      {"DELETE FROM conversation_tool_steps_deleted WHERE session_key=?", 0},
      {"UPDATE conversations SET session_key=? WHERE id=?", 1U << static_cast<unsigned>(RowTable::toolSteps)},
      {"UPDATE conversations SET content=?, id=? WHERE id=?",
       1U << static_cast<unsigned>(RowTable::toolSteps)},
      {"UPDATE conversations SET content=?, activity_json=? WHERE id=?", 0},
      {"UPDATE chat_queue_state SET paused=1 WHERE session_key=? AND EXISTS (SELECT 1 FROM "
       "chat_message_queue WHERE session_key=?)",
       (1U << static_cast<unsigned>(RowTable::queueState)) |
           (1U << static_cast<unsigned>(RowTable::messageQueue))},
      {"INSERT INTO user_input_requests (id, session_key) VALUES (?, ?)",
       1U << static_cast<unsigned>(RowTable::userInputs)},
      {"UPDATE session_subagents SET status=? WHERE session_key=?",
       1U << static_cast<unsigned>(RowTable::subagents)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(rowTablesWritten(c.sql), c.tables);
  }
}

class AbsentRowsDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = openSQLiteDatabase(dir_.file("a.db"));
    ASSERT_TRUE(opened) << opened.error().text();
    db_ = *opened;
    exec("CREATE TABLE goal_modes (session_key TEXT, status TEXT)");
  }
  void TearDown() override { (void)db_->close(); }

  void exec(const std::string& sql) {
    auto r = db_->exec(Context::background(), sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }

  // What a caller does: asks the table unless the key is known absent, and notes a miss.
  bool known(AbsentRows& rows, const std::string& key) {
    if (rows.absent(*db_, key)) return false;
    const auto ticket = rows.ticket(*db_);
    std::int64_t n = 0;
    EXPECT_TRUE(db_->queryRow(Context::background(), "SELECT COUNT(*) FROM goal_modes WHERE session_key=?",
                              dbArgs(key), n));
    if (n == 0) rows.noteAbsent(ticket, key);
    return n > 0;
  }

  testing::TempDir dir_;
  std::shared_ptr<Database> db_;
};

TEST_F(AbsentRowsDBTest, AChangeVisibleToOthersVoidsTheAbsence) {
  AbsentRows rows(RowTable::goalModes);
  const auto fresh = [&] {
    exec("DELETE FROM goal_modes");
    EXPECT_FALSE(known(rows, "s"));
    EXPECT_TRUE(rows.absent(*db_, "s"));
  };

  fresh();
  exec("UPDATE goal_modes SET status='x' WHERE session_key='s'");  // matched nothing
  EXPECT_TRUE(rows.absent(*db_, "s"));

  fresh();
  exec("INSERT INTO goal_modes VALUES ('s', 'active')");
  EXPECT_FALSE(rows.absent(*db_, "s"));
  EXPECT_TRUE(known(rows, "s"));

  fresh();
  {
    DBTx tx = *db_->begin(Context::background());
    ASSERT_TRUE(tx.exec(Context::background(), "INSERT INTO goal_modes VALUES ('s', 'active')"));
    EXPECT_TRUE(rows.absent(*db_, "s"));  // not visible to another connection yet
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_FALSE(rows.absent(*db_, "s"));

  fresh();
  {
    DBTx tx = *db_->begin(Context::background());
    ASSERT_TRUE(tx.exec(Context::background(), "INSERT INTO goal_modes VALUES ('s', 'active')"));
    ASSERT_TRUE(tx.rollback());
  }
  EXPECT_TRUE(rows.absent(*db_, "s"));

  fresh();
  exec("BEGIN IMMEDIATE; INSERT INTO goal_modes VALUES ('s', 'active'); COMMIT;");
  EXPECT_FALSE(rows.absent(*db_, "s"));

  fresh();
  {
    auto inserted = db_->query(Context::background(),
                               "INSERT INTO goal_modes VALUES ('s', 'active') RETURNING session_key");
    ASSERT_TRUE(inserted) << inserted.error().text();
    ASSERT_TRUE(inserted->close());
  }
  EXPECT_FALSE(rows.absent(*db_, "s"));
}

TEST_F(AbsentRowsDBTest, AMissNotedAfterAChangeOrOnAnotherDatabaseIsNotKept) {
  AbsentRows rows(RowTable::goalModes);
  const auto before = rows.ticket(*db_);
  exec("INSERT INTO goal_modes VALUES ('other', 'active')");
  rows.noteAbsent(before, "s");  // its read may have run before the insert
  EXPECT_FALSE(rows.absent(*db_, "s"));

  EXPECT_FALSE(known(rows, "s"));
  ASSERT_TRUE(rows.absent(*db_, "s"));
  // Another database opened, even one whose rows came from elsewhere, starts with nothing known.
  auto other = openSQLiteDatabase(dir_.file("b.db"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(rows.absent(*db_, "s"));
  EXPECT_FALSE(rows.absent(**other, "s"));
  (void)(*other)->close();

  // A change of the table's schema counts though it changes no row.
  EXPECT_FALSE(known(rows, "s"));
  exec("CREATE INDEX goal_modes_key ON goal_modes(session_key)");
  EXPECT_FALSE(rows.absent(*db_, "s"));
}

}  // namespace
}  // namespace kelto
