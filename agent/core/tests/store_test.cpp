// The store of settings, tool permissions and conversation rows, on a real SQLite database and on
// a PostgreSQL schema.
#include "core/store.hpp"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_db_fixture.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/permission_snapshot.hpp"
#include "core/semantic_wake.hpp"
#include "core/session_write_gate.hpp"

namespace kelto {
namespace {

// Runs the store functions against each database backend, writing through the store and reading
// back with raw SQL, or the other way round. The fixture opens a database and creates the tables
// before every test, while one plain test runs with no database at all. The cases pin down what
// callers get from missing rows, failed reads, refused writes and unreadable values. Write hooks
// and the session write gate are reached through free functions, not through the fixture, so a
// test that changes them has to put them back.
const Context bg = Context::background();

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

std::string text(const Message& m) {
  if (auto* s = std::get_if<std::string>(&m.content)) return *s;
  return std::holds_alternative<std::monostate>(m.content) ? "<none>" : "<other>";
}

class StoreTest : public testing::OnEachDBBackend<testing::AgentDBTest> {
 protected:
  // A fatal assertion or a skip inside a helper only returns from that helper. Each step is
  // therefore wrapped, and IsSkipped() is checked before any table is created on a database that
  // was not opened.
  void SetUp() override {
    AgentDBTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(openDB());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(prepareBaseTables());
    ASSERT_NO_FATAL_FAILURE(prepareHistoryReaderTables());
  }

  // Gives 0 after a failed insert: the failure is recorded but not fatal, so the calling test runs
  // on with that id.
  std::int64_t insert(const std::string& key, const std::string& content, const std::string& image = "") {
    auto id = insertMessageWithImage(bg, key, "user", content, image);
    EXPECT_TRUE(id) << id.error().text();
    return id.value_or(0);
  }

  // Uses raw SQL because the store's own insert functions take no creation time.
  void insertAt(const std::string& key, const std::string& createdAt) {
    exec("INSERT INTO conversations (session_key, role, content, created_at) VALUES (?, 'user', 'x', ?)",
         dbArgs(key, createdAt));
  }
};

KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(StoreTest);

// A plain TEST, not the fixture, so no database is open. With none, a tool is allowed; a database
// whose permission read fails denies it instead, as AFailedPermissionReadDenies shows.
TEST(StoreWithoutDatabase, EveryFunctionGivesItsNeutralResult) {
  ASSERT_EQ(agentDB(), nullptr);
  EXPECT_EQ(getSetting(bg, "k"), "");
  // Returns nothing to check: the call only has to come back without a database.
  setSetting(bg, "k", "v");
  EXPECT_TRUE(isToolAllowed(bg, "shell"));
  auto saved = saveMessage(bg, "k", "user", "hi");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "conversation database unavailable");
  auto inserted = insertMessageWithImage(bg, "k", "user", "hi", "/a.png");
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().text(), "conversation database unavailable");
  auto since = getConversationHistorySince(bg, "k", 10, 0);
  ASSERT_FALSE(since);
  EXPECT_EQ(since.error().text(), "history database unavailable");
  // Unlike getConversationHistorySince, this one has no way to report the error, so a missing
  // database looks the same as an empty conversation.
  EXPECT_THAT(getConversationHistory(bg, "k", 10), IsEmpty());
  EXPECT_EQ(countMessages(bg, "k"), 0);
  EXPECT_EQ(getLastMessageTime(bg, "k"), SysTime{});
  EXPECT_EQ(highestLocalManagerID(bg, "k"), 0);
}

// The second write must replace the first row: the raw query would list two rows if it had added
// one.
TEST_P(StoreTest, SettingsAreReplacedWholeAndMissingOnesAreEmpty) {
  EXPECT_EQ(getSetting(bg, "theme"), "");
  setSetting(bg, "theme", "dark");
  setSetting(bg, "theme", "light");
  EXPECT_EQ(getSetting(bg, "theme"), "light");
  EXPECT_THAT(rows("SELECT value, updated_at IS NOT NULL FROM settings WHERE key='theme'"),
              ElementsAre("light|1"));
}

// A denial under one mail name has to hold under its alias too, otherwise a blocked tool could
// still be called by its other name.
TEST_P(StoreTest, PermissionRowsDenyToolsAndTheirMailAliases) {
  struct Case {
    std::vector<std::string> denied;
    std::string tool;
    bool allowed;
  };
  // The aliases work in both directions except for one pair: denying gmail_modify also denies
  // email_mark_read, but denying email_mark_read leaves gmail_modify allowed. The bare prefixes
  // "gmail_" and "email_" count as a pair as well.
  const std::vector<Case> cases = {
      {{"gmail_trash"}, "email_delete", false},
      {{"gmail_trash"}, "gmail_trash", false},
      {{"email_delete"}, "gmail_trash", false},
      {{"email_send"}, "gmail_send", false},
      {{"gmail_send"}, "email_send", false},
      {{"email_mark_read"}, "gmail_modify", true},
      {{"gmail_modify"}, "email_mark_read", false},
      {{"gmail_"}, "email_", false},
      {{"shell"}, "shell", false},
      {{"shell"}, "file_read", true},
      {{}, "never_seen_tool", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    ASSERT_NO_FATAL_FAILURE(exec("DELETE FROM permissions"));
    // Keeps one allowing row in the table, so the case with no denials tests a tool without a row,
    // not an empty table.
    ASSERT_NO_FATAL_FAILURE(exec("INSERT INTO permissions (tool_name, allowed) VALUES ('file_read', 1)"));
    for (const std::string& d : c.denied) {
      ASSERT_NO_FATAL_FAILURE(exec("INSERT INTO permissions (tool_name, allowed) VALUES (?, 0)", dbArgs(d)));
    }
    // Asked before the snapshot exists, so this answer comes from the database. The snapshot ends
    // with each round, which keeps it from answering for the next case.
    EXPECT_EQ(isToolAllowed(bg, c.tool), c.allowed);
    const PermissionSnapshot snapshot(bg);
    EXPECT_EQ(isToolAllowed(bg, c.tool), c.allowed) << "from the snapshot";
  }
}

// A snapshot answers from the one read at its start, on its own thread only.
TEST_P(StoreTest, APermissionSnapshotAnswersFromItsOneRead) {
  {
    ASSERT_NO_FATAL_FAILURE(exec("DELETE FROM permissions WHERE tool_name='shell'"));
    const PermissionSnapshot snapshot(bg);
    // Written after the snapshot was taken, so only a fresh read of the table can see this denial.
    ASSERT_NO_FATAL_FAILURE(exec("INSERT INTO permissions (tool_name, allowed) VALUES ('shell', 0)"));
    EXPECT_TRUE(isToolAllowed(bg, "shell"));
    // Starts as true, so a false afterwards can only come from the other thread. The join makes
    // its write visible before the check.
    bool elsewhere = true;
    std::thread([&] { elsewhere = isToolAllowed(bg, "shell"); }).join();
    EXPECT_FALSE(elsewhere);
  }
  // Once the snapshot is gone, this thread reads the table again and finds the denial.
  EXPECT_FALSE(isToolAllowed(bg, "shell"));
}

TEST_P(StoreTest, AFailedPermissionReadDenies) {
  ASSERT_NO_FATAL_FAILURE(exec("DROP TABLE permissions"));
  EXPECT_FALSE(isToolAllowed(bg, "shell"));
  const auto lines = logsContaining("[permissions] read failed for shell: ");
  ASSERT_EQ(lines.size(), 1u);
  // The two backends word a missing table differently, but both messages must end in the decision
  // that was taken.
  const std::string why = onPostgres() ? "relation \"permissions\" does not exist (SQLSTATE 42P01); denying"
                                       : "no such table: permissions; denying";
  EXPECT_NE(lines[0].find(why), std::string::npos) << lines[0];

  // The snapshot's single read fails too and then denies every tool asked for. It logs once for
  // both questions, and its message names no tool, so the earlier line for shell does not match
  // the search.
  const PermissionSnapshot snapshot(bg);
  EXPECT_FALSE(isToolAllowed(bg, "shell"));
  EXPECT_FALSE(isToolAllowed(bg, "file_read"));
  EXPECT_EQ(logsContaining("[permissions] read failed: ").size(), 1u);
}

TEST_P(StoreTest, InsertStoresTheRowAndAnEmptyImageAsNull) {
  const std::int64_t first = insert("k", "hello");
  const std::int64_t second = insert("k", "look", "/tmp/a.png");
  EXPECT_GT(second, first);
  // A row of another conversation, which neither the count nor the listing below may include.
  EXPECT_TRUE(saveMessage(bg, "other", "assistant", "elsewhere"));
  EXPECT_EQ(countMessages(bg, "k"), 2);
  EXPECT_THAT(
      rows("SELECT id, role, content, image_path FROM conversations WHERE session_key='k' ORDER BY id"),
      ElementsAre(std::to_string(first) + "|user|hello|NULL",
                  std::to_string(second) + "|user|look|/tmp/a.png"));
}

TEST_P(StoreTest, WritesAskTheRetentionHookAndWakeTheIndexer) {
  // The first hook refuses writes to one session key, the second reports the semantic index as
  // switched on.
  setConversationWriteHooks({.removedByRetention = [](std::string_view k) { return k == "removed"; },
                             .semanticIndexOn = [] { return true; }});
  auto st = saveMessage(bg, "removed", "user", "hi");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "conversation removed by project retention");
  // A refused message must leave no row behind.
  EXPECT_EQ(countMessages(bg, "removed"), 0);
  EXPECT_TRUE(saveMessage(bg, "kept", "user", "hi"));
  EXPECT_EQ(countMessages(bg, "kept"), 1);
  // A zero wait succeeds only if the wake was already raised when saveMessage returned.
  EXPECT_TRUE(semanticIndexWake().waitFor(bg, std::chrono::milliseconds(0)));
  // Clears the hooks, which would otherwise still refuse writes and wake the indexer in later
  // tests.
  setConversationWriteHooks({});
}

TEST_P(StoreTest, InsertWaitsWhileAConversationIsBeingRemoved) {
  // Takes the write side of the gate, standing in for a removal in progress.
  auto removing = sessionWriteGate().write();
  // The explicit async policy forces a thread of its own: a deferred task would not start until
  // get() and the wait would report deferred, not timeout.
  auto writer = std::async(std::launch::async, [] { return saveMessage(bg, "k", "user", "hi"); });
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Has to come before get(), which would otherwise wait for a writer that is itself waiting for
  // this lock.
  removing.unlock();
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(countMessages(bg, "k"), 1);
}

TEST_P(StoreTest, FailedInsertIsLoggedAndReturned) {
  // Makes every insert fail while the table itself stays intact, so the error comes from the
  // write.
  ASSERT_NO_FATAL_FAILURE(
      exec("CREATE TRIGGER refuse BEFORE INSERT ON conversations BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // The quote in the session key shows that the log escapes it: a"b has to appear as "a\"b".
  auto id = insertMessageWithImage(bg, "a\"b", "assistant", "x", "");
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error().text(), ::testing::HasSubstr("refused"));
  auto logs = logsContaining("[history] write failed session=\"a\\\"b\" role=assistant: ");
  ASSERT_THAT(logs, SizeIs(1));
  EXPECT_THAT(logs[0], ::testing::HasSubstr("refused"));
}

TEST_P(StoreTest, HistoryIsTheNewestRowsOldestFirst) {
  std::vector<std::int64_t> ids;
  // ids[0] belongs to m1, so ids[6] is m7 and ids[9] is m10.
  for (int i = 1; i <= 10; ++i) ids.push_back(insert("k", "m" + std::to_string(i)));
  insert("other", "not mine");

  struct Case {
    int limit;
    std::int64_t lowest;
    std::vector<std::string> want;
  };
  // The lowest id is inclusive: ids[6] with a limit of 100 starts at m7. A limit of 3 keeps the
  // newest three, not the first three, and -1 means no limit, leaving only the lowest id to bound
  // the result.
  const std::vector<Case> cases = {
      {3, 0, {"m8", "m9", "m10"}},
      {100, ids[6], {"m7", "m8", "m9", "m10"}},
      {3, ids.back() + 1, {}},
      {-1, ids[7], {"m8", "m9", "m10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "limit=" << c.limit << " lowest=" << c.lowest);
    auto got = getConversationHistorySince(bg, "k", c.limit, c.lowest);
    ASSERT_TRUE(got) << got.error().text();
    std::vector<std::string> texts;
    for (const Message& m : *got) texts.push_back(text(m));
    EXPECT_EQ(texts, c.want);
  }
  auto latest = getConversationHistory(bg, "k", 3);
  ASSERT_THAT(latest, SizeIs(3));
  EXPECT_EQ(latest[0].localID, ids[7]);
  EXPECT_EQ(latest[0].role, "user");
  EXPECT_EQ(latest[2].localID, ids[9]);
}

// These rows hold only a label and an id; the text the reader should get lives in another table.
TEST_P(StoreTest, TemplateStartsAndSummariesCarryTheTextTheyPointTo) {
  ASSERT_NO_FATAL_FAILURE(
      exec("INSERT INTO session_template_runs VALUES ('run-1', 'first message of the run')"));
  ASSERT_NO_FATAL_FAILURE(
      exec("INSERT INTO conversation_summaries VALUES ('sum-1', 'what happened so far')"));
  struct Row {
    std::string kind, inputID, content;
  };
  // When the target row is gone the message has no content at all, not the stored label. A row
  // without a kind keeps its own text, even though its input id matches an existing run.
  const std::vector<Row> stored = {
      {"template_start", "run-1", "Template name"},
      {"template_start", "run-gone", "Template name"},
      {"context_summary", "sum-1", "Summary"},
      {"context_summary", "sum-gone", "Summary"},
      {"", "run-1", "plain text"},
  };
  for (const Row& r : stored) {
    ASSERT_NO_FATAL_FAILURE(
        exec("INSERT INTO conversations (session_key, role, content, message_kind, template_input_id) "
             "VALUES ('k', 'user', ?, ?, ?)",
             dbArgs(r.content, r.kind, r.inputID)));
  }
  std::vector<std::string> texts;
  for (const Message& m : getConversationHistory(bg, "k", 10)) texts.push_back(text(m));
  EXPECT_THAT(texts, ElementsAre("first message of the run", "<none>", "what happened so far", "<none>",
                                 "plain text"));
}

TEST_P(StoreTest, HighestManagerIDIsTheConversationsOwn) {
  EXPECT_EQ(highestLocalManagerID(bg, "k"), 0);
  // The other conversation has the highest id of all, so a query that forgot the session key would
  // give 9.
  for (auto [key, id] : {std::pair{"k", 3}, {"k", 7}, {"other", 9}}) {
    ASSERT_NO_FATAL_FAILURE(
        exec("INSERT INTO conversations (session_key, role, content, manager_id) VALUES (?, 'user', 'x', ?)",
             dbArgs(key, id)));
  }
  insert("k", "local only");  // no manager id
  EXPECT_EQ(highestLocalManagerID(bg, "k"), 7);
}

TEST_P(StoreTest, LastMessageTimeReadsEveryStoredForm) {
  const SysTime instant = parseRFC3339("2026-03-01T10:30:00Z").value();
  struct Case {
    std::string createdAt;
    SysTime want;
  };
  // A time without a zone is read as UTC, and an offset is applied: 12:30 at +02:00 is 10:30 UTC,
  // and 10:30 at -01:00 is 11:30 UTC. Fractions are kept down to the nanosecond. A word or an
  // impossible date such as 30 February gives the zero time.
  const std::vector<Case> cases = {
      {"2026-03-01 10:30:00", instant},
      {"2026-03-01 10:30:00.5", instant + std::chrono::milliseconds(500)},
      {"2026-03-01T10:30:00Z", instant},
      {"2026-03-01T12:30:00+02:00", instant},
      {"2026-03-01T10:30:00.250Z", instant + std::chrono::milliseconds(250)},
      {"2026-03-01T10:30:00.123456789-01:00",
       instant + std::chrono::hours(1) + std::chrono::nanoseconds(123456789)},
      {"yesterday", SysTime{}},
      {"2026-02-30 10:30:00", SysTime{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.createdAt);
    // One conversation per case keeps the rows of earlier cases out of the result.
    const std::string key = "k-" + c.createdAt;
    insertAt(key, "2020-01-01 00:00:00");  // older row: only the newest one counts
    // For the two unreadable values this also proves that the reader does not fall back to the
    // older, valid row.
    insertAt(key, c.createdAt);
    EXPECT_EQ(getLastMessageTime(bg, key), c.want);
  }
  EXPECT_EQ(getLastMessageTime(bg, "no rows"), SysTime{});

  // A row stamped by the column default reads back as the current UTC time.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  insert("fresh", "now");
  const SysTime got = getLastMessageTime(bg, "fresh");
  // The lower bound was floored to the second because a stamp in whole seconds could otherwise
  // seem older than the insert.
  EXPECT_GE(got, before);
  EXPECT_LE(got, std::chrono::system_clock::now());
}

}  // namespace
}  // namespace kelto
