// Attention states, read marks, the session_meta columns and the sidebar view on a real database.
#include "webui/session_attention.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/db/database.hpp"
#include "core/store.hpp"
#include "webui/tests/history_db_fixture.hpp"

namespace kelto::testing {
namespace {

using ::testing::ElementsAre;

// An answer with visible text followed by a question block, the form that makes a session wait for
// input.
constexpr std::string_view kQuestion =
    "Pick one\n<<<ASK_USER\n{\"questions\":[{\"question\":\"Which?\",\"options\":[{\"label\":\"A\"}]}]}\n"
    "ASK_USER>>>";

// Adds the archive, the message queue and the two session_meta columns to the history database, so
// each test starts with the schema that the attention queries read.
class SessionAttentionTest : public HistoryDBTest {
 protected:
  void SetUp() override {
    HistoryDBTest::SetUp();
    ensureArchiveTable(*agentDB());
    for (auto step : {ensureMessageQueue, ensureSessionCreatedAt, ensureSessionReadState}) {
      auto st = step(*agentDB());
      ASSERT_TRUE(st) << st.error().text();
    }
  }

  // Asks for a single key. A failed query is reported here and gives a default state, so the
  // caller's own checks still run.
  SessionAttention state(const std::string& key) {
    auto states = sessionAttentionStates(Context::background(), {key});
    EXPECT_TRUE(states) << states.error().text();
    return states ? states->at(key) : SessionAttention{};
  }

  // Returns "none" when the session has no session_meta row, which keeps that apart from a stored
  // mark of 0.
  std::string mark(const std::string& key) {
    auto r = rows("SELECT last_read_message_id FROM session_meta WHERE session_key=?", dbArgs(key));
    return r.empty() ? "none" : r[0];
  }
};

// The reported message is the newest assistant row with something to see. In "tool-only newest"
// the row at index 2 holds just a tool call, so the walk goes back to index 1. An image makes a
// row visible even when its text is empty.
TEST_F(SessionAttentionTest, WalkBackOverAnswersWithNothingToSee) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> rows;  // role, content; last is newest
    std::string image;                                      // image of the newest row
    int latest;                                             // index of the reported row, -1 none
  };
  const std::string toolOnly = R"([{"type":"tool_use","id":"t","name":"shell","input":{}}])";
  const std::vector<Case> cases = {
      {"visible newest", {{"user", "q"}, {"assistant", "hello"}}, "", 1},
      {"tool-only newest", {{"user", "q"}, {"assistant", "earlier"}, {"assistant", toolOnly}}, "", 1},
      {"blank newest", {{"assistant", "earlier"}, {"assistant", "  \n "}, {"assistant", toolOnly}}, "", 0},
      {"image only", {{"assistant", "earlier"}, {"assistant", ""}}, "/img.png", 1},
      {"nothing visible", {{"assistant", toolOnly}, {"assistant", " "}}, "", -1},
      {"user rows only", {{"user", "q"}}, "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own session key, so rows of earlier cases cannot be found by the walk.
    const std::string key = std::string("k:") + c.name;
    std::vector<std::int64_t> ids;
    for (size_t i = 0; i < c.rows.size(); ++i)
      ids.push_back(row(key, c.rows[i].first, c.rows[i].second, "", i + 1 == c.rows.size() ? c.image : ""));
    const SessionAttention a = state(key);
    // Row ids come from the database, so the expected index is translated through the ids
    // collected above. An index of -1 stands for no visible answer, reported as message 0 and not
    // unread.
    EXPECT_EQ(a.messageID, c.latest < 0 ? 0 : ids[c.latest]);
    EXPECT_EQ(a.unread, c.latest >= 0);
    EXPECT_EQ(a.readID, 0);
  }
}

// Summaries and cycle receipts are stored as assistant rows but are passed over, so the older real
// answer is reported. The three requested keys give two entries: the repeated one collapses, and a
// session without rows still gets an entry with message 0.
TEST_F(SessionAttentionTest, MarkersAreNotAnswersAndKeysCollapse) {
  const auto answer = row("m", "assistant", "answer");
  row("m", "assistant", "summary", "context_summary");
  row("m", "assistant", "cycle", "cycle_receipt");
  auto states = sessionAttentionStates(Context::background(), {"m", "m", "empty"});
  ASSERT_TRUE(states);
  ASSERT_EQ(states->size(), 2u);
  EXPECT_EQ(states->at("m").messageID, answer);
  EXPECT_EQ(states->at("empty").messageID, 0);
}

TEST_F(SessionAttentionTest, WaitingForInput) {
  // A question waits only while no newer user row answered it and it was not dismissed.
  const auto asked = row("w", "assistant", std::string(kQuestion));
  EXPECT_TRUE(state("w").waiting);
  exec("UPDATE conversations SET question_dismissed=1 WHERE id=?", dbArgs(asked));
  EXPECT_FALSE(state("w").waiting);

  // The user row comes after the question and so counts as its answer, without any dismissal.
  row("r", "assistant", std::string(kQuestion));
  row("r", "user", "A");
  EXPECT_FALSE(state("r").waiting);
  // A pending card waits even without any answer.
  exec(
      "INSERT INTO tool_round_requests (id, session_key, message_id, used, round_limit, extension, reason, "
      "status, created_at) VALUES ('x', 'r', 0, 1, 1, 1, '', 'pending', '')");
  EXPECT_TRUE(state("r").waiting);
  // Moves the card to a session with no conversation rows at all, where it must still be found.
  exec("UPDATE tool_round_requests SET session_key='card-only'");
  EXPECT_TRUE(state("card-only").waiting);
  EXPECT_EQ(state("card-only").messageID, 0);
}

// Only a real answer of the same session can be marked, and the mark moves forward only.
TEST_F(SessionAttentionTest, ReadMarkNeverDecreases) {
  const auto first = row("s", "assistant", "one");
  const auto user = row("s", "user", "q");
  const auto second = row("s", "assistant", "two");
  const auto summary = row("s", "assistant", "summary", "context_summary");
  const auto other = row("t", "assistant", "elsewhere");
  struct Step {
    std::int64_t id;
    bool found;
    std::string mark;
  };
  // The steps run in order on one mark. The first sets it to the second answer; marking the older
  // answer succeeds but leaves it there. A user row, a summary, another session's answer and an
  // unused id are each reported as not found and change nothing.
  const std::vector<Step> steps = {
      {second, true, std::to_string(second)}, {first, true, std::to_string(second)},
      {user, false, std::to_string(second)},  {summary, false, std::to_string(second)},
      {other, false, std::to_string(second)}, {second + 1000, false, std::to_string(second)},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.id);
    auto st = markSessionMessageRead(Context::background(), "s", s.id);
    EXPECT_EQ(st.has_value(), s.found);
    if (!st) {
      EXPECT_TRUE(errorIs(st.error(), errNoRows()));
    }
    EXPECT_EQ(mark("s"), s.mark);
  }
  const SessionAttention a = state("s");
  EXPECT_EQ(a.readID, second);
  EXPECT_FALSE(a.unread);
}

// When marking has to create the session_meta row, its created_at is the earliest stamp known for
// the conversation, and queued messages count too. Here the queued one of 2 January comes before
// the answer of 1 February.
TEST_F(SessionAttentionTest, NewRowFromAReceiptGetsTheConversationsFirstStamp) {
  exec(
      "INSERT INTO chat_message_queue (id, session_key, body, created_at) VALUES ('q', 'n', 'b', "
      "'2026-01-02 03:04:05')");
  const auto id = row("n", "assistant", "a", "", "", "", "2026-02-01 00:00:00");
  // Makes sure that there is no row, so that marking has to insert one.
  exec("DELETE FROM session_meta WHERE session_key='n'");
  ASSERT_TRUE(markSessionMessageRead(Context::background(), "n", id));
  EXPECT_THAT(rows("SELECT created_at, last_read_message_id FROM session_meta WHERE session_key='n'"),
              ElementsAre("2026-01-02 03:04:05|" + std::to_string(id)));
}

TEST_F(SessionAttentionTest, SchemaStepsOnAnOlderDatabase) {
  // A fresh database without the two columns, holding conversations from before them.
  ASSERT_NO_FATAL_FAILURE(openDB("old.db"));
  ASSERT_NO_FATAL_FAILURE(prepareBaseTables());
  ASSERT_NO_FATAL_FAILURE(prepareHistoryReaderTables());
  ensureArchiveTable(*agentDB());
  // Every step except the two under test, so session_meta still lacks their columns.
  for (auto step : {ensureChatActivity, ensureMessageQueue, ensureQuestionDismissal, ensureToolRoundRequests})
    ASSERT_TRUE(step(*agentDB()));
  const auto a1 = row("a", "assistant", "one", "", "", "", "2026-03-01 10:00:00");
  row("a", "user", "later", "", "", "", "2026-03-02 10:00:00");
  // The archived message is older than the live rows of "a", so the creation time has to be looked
  // up in the archive too.
  exec(
      "INSERT INTO conversations_deleted (id, session_key, role, content, created_at, deleted_at) "
      "VALUES (?, 'a', 'user', 'old', '2025-12-31 23:00:00', 'x')",
      dbArgs(a1 + 100));
  const auto b = row("b", "assistant", "two", "", "", "", "2026-03-05 10:00:00");
  // Only "a" has a session_meta row beforehand; for "b" the upgrade must add one.
  exec("INSERT INTO session_meta (session_key) VALUES ('a')");

  // The steps have to be repeatable: the second pass finds the columns in place and must neither
  // fail nor change the values.
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(ensureSessionCreatedAt(*agentDB()));
    ASSERT_TRUE(ensureSessionReadState(*agentDB()));
  }
  // Existing conversations start as read up to their newest row of any role. For "a" that is the
  // user row stored right after a1, hence a1 + 1, and not the archived row with the higher id.
  EXPECT_THAT(
      rows("SELECT session_key, created_at, last_read_message_id FROM session_meta ORDER BY session_key"),
      ElementsAre("a|2025-12-31 23:00:00|" + std::to_string(a1 + 1),
                  "b|2026-03-05 10:00:00|" + std::to_string(b)));
  EXPECT_FALSE(state("b").unread);

  // Rows made later get the current time from the trigger; a mark set since survives a rerun.
  exec("INSERT INTO session_meta (session_key) VALUES ('c')");
  EXPECT_THAT(rows("SELECT created_at <> '' FROM session_meta WHERE session_key='c'"), ElementsAre("1"));
  // Sets the mark back by hand. If a rerun filled in marks again, "b" would return to its newest
  // row instead of staying at 0.
  exec("UPDATE session_meta SET last_read_message_id=0 WHERE session_key='b'");
  ASSERT_TRUE(ensureSessionReadState(*agentDB()));
  EXPECT_EQ(mark("b"), "0");
}

// Strict and lenient parsing differ only on unknown members, which strict refuses and lenient
// ignores. A missing member, a wrong type or an unknown value fails in both.
TEST_F(SessionAttentionTest, SidebarViewValidation) {
  struct Case {
    const char* text;
    bool strictOK;
    bool lenientOK;
  };
  const std::vector<Case> cases = {
      {R"({"grouping":"day","sort":"name","direction":"asc"})", true, true},
      {R"({"grouping":"none","sort":"created","direction":"desc"})", true, true},
      {R"({"grouping":"day","sort":"name","direction":"asc","extra":1})", false, true},
      {R"({"grouping":"day","sort":"size","direction":"asc"})", false, false},
      {R"({"grouping":"day","sort":"name"})", false, false},
      {R"({"grouping":"day","sort":"name","direction":1})", false, false},
      {R"(["day","name","asc"])", false, false},
      {"{not json", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseSidebarView(c.text, true).has_value(), c.strictOK);
    EXPECT_EQ(parseSidebarView(c.text, false).has_value(), c.lenientOK);
  }

  // With nothing stored yet, the default view is returned.
  EXPECT_EQ(uiSidebarView(), SidebarView{});
  setSetting(Context::background(), "webui_sidebar_view",
             R"({"grouping":"day","sort":"name","direction":"asc"})");
  EXPECT_EQ(uiSidebarView(), (SidebarView{.grouping = "day", .sort = "name", .direction = "asc"}));
  setSetting(Context::background(), "webui_sidebar_view",
             R"({"grouping":"day","sort":"name","direction":"up"})");
  // One bad value discards the whole stored view: the valid grouping and sort are not kept, and
  // all three fields return to their defaults.
  EXPECT_EQ(uiSidebarView(), SidebarView{});
}

}  // namespace
}  // namespace kelto::testing
