// The agent side of the mesh link on both back ends: the session snapshot's window, statuses,
// limits, title masking and cache, the text cut, and read receipts.
#include "manager/mesh_link.hpp"

#include <map>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "session/notifications.hpp"
#include "session/session_schema.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Turns YYYY-MM-DDTHH:MM:SSZ into YYYY-MM-DD HH:MM:SS, the shape SQLite's datetime('now') gives:
// index 10 is the T, and the last character is the Z.
std::string stamp(Clock::time_point t) {
  std::string s = formatRFC3339(t);
  s[10] = ' ';
  s.pop_back();
  return s;
}

// Sets up the tables a session snapshot draws on, so that a test can put a conversation into a
// given state with a few rows.
class MeshSessionsTest : public OnEachDBBackend<AgentDBTest> {
 protected:
  void SetUp() override {
    OnEachDBBackend<AgentDBTest>::SetUp();
    ASSERT_NO_FATAL_FAILURE(openDB());
    if (IsSkipped()) return;
    prepareBaseTables();
    // The columns and tables the turn machinery and the input cards own, as their steps make them.
    exec("ALTER TABLE conversations ADD COLUMN activity_json TEXT NOT NULL DEFAULT ''");
    exec("CREATE TABLE chat_message_queue (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, "
         "session_key TEXT NOT NULL, body TEXT NOT NULL, mode TEXT NOT NULL DEFAULT 'next', "
         "state TEXT NOT NULL DEFAULT 'pending', held INTEGER NOT NULL DEFAULT 0, "
         "created_at TEXT NOT NULL DEFAULT (datetime('now')))");
    exec("CREATE TABLE chat_queue_state (session_key TEXT PRIMARY KEY, paused INTEGER NOT NULL DEFAULT 0, "
         "reason TEXT NOT NULL DEFAULT '')");
    exec("CREATE TABLE user_input_requests (id TEXT PRIMARY KEY, session_key TEXT NOT NULL, "
         "status TEXT NOT NULL DEFAULT 'pending', created_at TEXT NOT NULL DEFAULT '')");
    // The cached snapshot lives outside the fixture. One left by an earlier test would answer for
    // this new database.
    resetMeshSessionCacheForTesting();
  }
  void TearDown() override {
    setMeshLinkHooks({});
    resetMeshSessionCacheForTesting();
    OnEachDBBackend<AgentDBTest>::TearDown();
  }

  // The content is always 'x', so a conversation's status can depend only on role, time and
  // activity. An empty activity equals the column's default.
  void message(const std::string& key, const std::string& role, Clock::time_point at, const std::string& activity = "") {
    exec("INSERT INTO conversations (session_key, role, content, created_at, activity_json) VALUES (?, ?, 'x', ?, ?)",
         dbArgs(key, role, stamp(at), activity));
  }

  // Reads directly, past the cache. The instant is a parameter so that rows and window are
  // measured from the same moment. On an error the test is marked as failed and gets an empty
  // snapshot, so the result is never dereferenced.
  mesh::SessionSnapshot read(Clock::time_point at = Clock::now()) {
    auto s = readMeshSessions(Context::background(), at);
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : mesh::SessionSnapshot{};
  }

  // Keyed by id, so the order does not matter here. Two entries with one id would merge unseen,
  // which is why the total is checked on its own.
  std::map<std::string, std::string> statuses(const mesh::SessionSnapshot& s) {
    std::map<std::string, std::string> out;
    for (const auto& x : s.sessions) out[x.id] = x.status;
    return out;
  }
};

// The last activity of each conversation lies a minute after the one before, which fixes the order
// of the snapshot.
TEST_P(MeshSessionsTest, StatusesFollowTheConversationsState) {
  const auto now = Clock::now();
  message("done", "user", now - 10min);
  message("done", "assistant", now - 9min);
  message("asking", "assistant", now - 8min);
  exec("INSERT INTO user_input_requests (id, session_key) VALUES ('u1', 'asking')");
  // The turn is recorded as finished, but the model_failure flag makes it failed and not
  // completed.
  message("broken", "assistant", now - 7min, R"({"state":"finished","model_failure":true})");
  // The record says running while the hook below does not report the session as working, so the
  // turn counts as interrupted.
  message("halted", "assistant", now - 6min, R"({"state":"running"})");
  message("paused", "user", now - 5min);
  exec("INSERT INTO chat_queue_state (session_key, paused) VALUES ('paused', 1)");
  // This conversation has a queued message and no conversation row, and it must still be listed.
  exec("INSERT INTO chat_message_queue (id, session_key, body, created_at) VALUES ('q1', 'waiting', 'b', ?)",
       dbArgs(stamp(now - 4min)));
  // Activity that cannot be parsed must not fail the whole reading; the conversation is shown as
  // idle.
  message("fresh", "user", now - 3min, "not json");
  message("busy", "assistant", now - 2min);
  message("busy-asking", "user", now - 1min);
  // This one is both working and waiting for an answer. The open request wins, as the user has to
  // act on it.
  exec("INSERT INTO user_input_requests (id, session_key) VALUES ('u2', 'busy-asking')");
  setMeshLinkHooks({.sessionWorking = [](const std::string& k) { return k.starts_with("busy"); }});

  const auto snap = read(now);
  EXPECT_EQ(snap.total, 9);
  EXPECT_EQ(statuses(snap), (std::map<std::string, std::string>{{"done", "completed"},
                                                                 {"asking", "waiting_input"},
                                                                 {"broken", "failed"},
                                                                 {"halted", "interrupted"},
                                                                 {"paused", "paused"},
                                                                 {"waiting", "queued"},
                                                                 {"fresh", "idle"},
                                                                 {"busy", "working"},
                                                                 {"busy-asking", "waiting_input"}}));
  // Newest first, stamped with the latest row of the window.
  EXPECT_EQ(snap.sessions.front().id, "busy-asking");
  EXPECT_EQ(snap.sessions.back().id, "done");
  // Of the two rows, 10 and 9 minutes old, the later one counts. Stored times have whole seconds,
  // so the expected value is rounded down, while capturedAt keeps its full precision.
  EXPECT_EQ(snap.sessions.back().lastMessageAt, std::chrono::floor<std::chrono::seconds>(now - 9min));
  EXPECT_EQ(snap.capturedAt, now);
}

TEST_P(MeshSessionsTest, TheWindowLimitsAndExclusionsHold) {
  const auto now = Clock::now();
  // An empty snapshot is encoded with an empty array, not with null or a missing key.
  EXPECT_NE(mesh::encodeSessionSnapshot(read(now)).find(R"("total":0,"sessions":[]})"), std::string::npos);
  // Six conversations follow, each left out for one reason: too old, in the future, archived, a
  // key of 513 bytes, only tool rows, or a queue message already delivered.
  message("old", "user", now - 61min);
  message("future", "user", now + 5min);
  message("archived", "user", now - 1min);
  exec("INSERT INTO session_meta (session_key, archived) VALUES ('archived', 1)");
  message(std::string(513, 'k'), "user", now - 1min);
  message("tool-only", "tool", now - 1min);
  exec("INSERT INTO chat_message_queue (id, session_key, body, state, created_at) VALUES ('q', 'sent', 'b', "
       "'delivered', ?)",
       dbArgs(stamp(now - 1min)));
  EXPECT_EQ(read(now).total, 0);

  // The rows are 1 to 150 seconds old, well inside the window. The total counts all 150, while the
  // list stops at the newest 100.
  for (int i = 0; i < 150; ++i) message(fmt::format("k{:03}", i), "user", now - std::chrono::seconds(i + 1));
  const auto snap = read(now);
  EXPECT_EQ(snap.total, 150);
  ASSERT_EQ(snap.sessions.size(), 100u);
  EXPECT_EQ(snap.sessions.front().id, "k000");
}

// Masking has to come before the cut: a cut through the middle of a secret would leave a piece
// that the mask no longer finds.
TEST_P(MeshSessionsTest, TitlesAreMaskedThenCut) {
  const auto now = Clock::now();
  message("t1", "user", now - 1min);
  message("t2", "user", now - 2min);
  std::string longTitle;
  for (int i = 0; i < 100; ++i) longTitle += "שלום";  // 8 bytes each: 800 bytes
  // PostgreSQL stores no invalid UTF-8; SQLite hands back what it was given.
  const std::string stray = onPostgres() ? "" : "\xff";
  exec("INSERT INTO session_meta (session_key, title) VALUES ('t1', ?), ('t2', ?)",
       dbArgs("  deploy with hunter2-secret " + stray + " done ", longTitle));
  // The hook gets the session key with the text, and here it masks for t1 alone.
  setMeshLinkHooks({.redact = [](std::string_view key, std::string_view text) {
    return key == "t1" ? replaceAll(text, "hunter2-secret", "[VAULT VALUE REDACTED]") : std::string(text);
  }});
  const auto snap = read(now);
  ASSERT_EQ(snap.sessions.size(), 2u);
  // The double space is expected: once the stray byte is dropped, the spaces on both sides of it
  // remain. Only the outer spaces are trimmed.
  EXPECT_EQ(snap.sessions[0].title, "deploy with [VAULT VALUE REDACTED]  done");
  // Each letter takes 2 bytes, so 240 bytes hold 120 whole letters.
  EXPECT_EQ(snap.sessions[1].title.size(), 240u);
  EXPECT_TRUE(validUTF8(snap.sessions[1].title));
}

// Unlike the direct reading used above, meshSessions keeps its result for a while. The second call
// must come soon enough to fall within that time.
TEST_P(MeshSessionsTest, ReadersShareOneReadingAndNeverWait) {
  message("a", "user", Clock::now() - 1min);
  auto first = meshSessions(Context::background());
  ASSERT_TRUE(first) << first.error().text();
  message("b", "user", Clock::now() - 1min);
  auto second = meshSessions(Context::background());
  ASSERT_TRUE(second);
  // The same capture time and a total of 1 show that the second call did not go back to the
  // tables, where "b" was already stored.
  EXPECT_EQ(second->capturedAt, first->capturedAt);
  EXPECT_EQ(second->total, 1);
}

TEST_P(MeshSessionsTest, ReadReceiptsMarkTheNotification) {
  // The notification triggers read the work tables; only their columns matter here.
  for (const char* table : {"agent_tasks (subject TEXT, status TEXT, blocked_by TEXT, progress TEXT, result TEXT, "
                            "owner_session TEXT)",
                            "agent_work (session_key TEXT, goal TEXT, status TEXT, reason TEXT)",
                            "local_schedules (id INTEGER, session_key TEXT, name TEXT)",
                            "local_schedule_runs (schedule_id INTEGER, status TEXT)"})
    exec(std::string("CREATE TABLE ") + table);
  // Creates the notification table and its triggers, so the tables the triggers refer to have to
  // exist first.
  const Status made = ensureNotifications(*agentDB());
  ASSERT_TRUE(made) << made.error().text();
  exec("INSERT INTO operator_notifications (id, subject, severity, source, session_id) VALUES ('n1', 's', 'note', "
       "'tool', '')");
  const mesh::Command cmd{.notificationID = "n1", .id = "c1", .action = "notification.read"};
  // The config has an id and no permission, and the receipt is still accepted. Prompts and
  // retries, in contrast, need management access.
  const auto r = handleMeshCommand(Context::background(), mesh::Config{.id = "m1"}, cmd);
  EXPECT_EQ(mesh::encodeResult(r), R"({"id":"c1","status":"queued","message":"Notification marked as read"})");
  // The time of reading cannot be known in advance, so the query reduces it to a word.
  EXPECT_EQ(rows("SELECT CASE WHEN read_at > 0 THEN 'read' ELSE 'unread' END FROM operator_notifications"),
            (std::vector<std::string>{"read"}));
  const mesh::Command unknown{.notificationID = "n9", .id = "c2", .action = "notification.read"};
  // An id that matches no notification is rejected and not reported as marked.
  EXPECT_EQ(handleMeshCommand(Context::background(), mesh::Config{.id = "m1"}, unknown).status, "rejected");
}

KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(MeshSessionsTest);

// The limit counts bytes. In the third case a cut after 3 of 4 bytes would split the second
// character, so only the first, 2 bytes long, is kept. In the fourth the unfinished sequence is
// dropped and the space before it goes too, so trimming must also cover what the dropped bytes
// leave behind.
TEST(MeshTextTest, TrimsDropsInvalidBytesAndCutsOnCharacters) {
  const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
      {"  hi  ", 10, "hi"},
      {"a\xffz", 10, "az"},
      {"\xc3\xa9\xc3\xa9", 3, "\xc3\xa9"},
      {" x \xe2\x82", 10, "x"},
      {"", 5, ""},
  };
  for (const auto& [in, limit, want] : cases) EXPECT_EQ(meshText(in, limit), want) << in;
}

}  // namespace
}  // namespace kelto::testing
