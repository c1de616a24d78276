// The history archive on a real SQLite file: archiving and what it removes with the rows,
// repeated archives, titles, expiry of both deleted-at forms, purge, and the search's handling
// of text that means something to LIKE or SQL; the excerpt and escape functions as tables.
#include "session/session_schema.hpp"
#include "webui/history_archive.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "models/plimbo_session.hpp"
#include "support/recording_writer.hpp"
#include "webui/webui_schema.hpp"

namespace kelto {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class HistoryArchiveTest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(openDB());
    ASSERT_NO_FATAL_FAILURE(prepareBaseTables());
    ASSERT_TRUE(createArchivedToolSteps(*agentDB()));
    ASSERT_TRUE(ensurePlimboSessionSchema(*agentDB()));
    ensureArchiveTable(*agentDB());
    ASSERT_TRUE(ensureUserInputRequests(*agentDB()));
    // What the template, activity and preference steps add after the archive exists.
    for (const char* table : {"conversations", "conversations_deleted"}) {
      for (const char* column : {"message_kind", "template_input_id", "activity_json"})
        exec(fmt::format("ALTER TABLE {} ADD COLUMN {} TEXT NOT NULL DEFAULT ''", table, column));
    }
    exec("ALTER TABLE session_meta ADD COLUMN project_id TEXT");
  }

  void message(std::int64_t id, std::string_view key, std::string_view role, std::string_view content,
               std::string_view kind = "", std::string_view toolUseID = "") {
    exec(
        "INSERT INTO conversations (id, session_key, role, content, tool_use_id, message_kind) "
        "VALUES (?, ?, ?, ?, NULLIF(?, ''), ?)",
        dbArgs(id, key, role, content, toolUseID, kind));
  }

  void archived(std::int64_t id, std::string_view key, std::string_view deletedAt, std::string_view reason,
                std::string_view content = "old") {
    exec(
        "INSERT INTO conversations_deleted (id, session_key, role, content, deleted_at, reason) "
        "VALUES (?, ?, 'user', ?, ?, ?)",
        dbArgs(id, key, content, deletedAt, reason));
  }

  std::vector<std::string> archive() {
    return rows("SELECT id, session_key, reason, session_title FROM conversations_deleted ORDER BY id");
  }
};

TEST_F(HistoryArchiveTest, ClearMovesOneConversationAndWhatHangsOffIt) {
  exec("INSERT INTO session_meta (session_key, title) VALUES ('a', 'Plans')");
  message(1, "a", "user", "hello");
  message(2, "a", "assistant", "hi");
  message(3, "b", "user", "other");
  archived(10, "a", "2026-01-01T00:00:00Z", "compact");
  archived(11, "b", "2026-01-01T00:00:00Z", "compact");
  exec(
      "INSERT INTO conversation_tool_steps_deleted VALUES (1, 1, 'a', 'shell', 'ok', '{}', 'x'), "
      "(2, 3, 'b', 'shell', 'ok', '{}', 'x')");
  exec("INSERT INTO conversation_affinity VALUES ('a', 'sid-a'), ('b', 'sid-b')");

  auto n = archiveConversations(ArchiveFilter::session("a"), "clear");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 2);
  EXPECT_THAT(rows("SELECT id FROM conversations"), ElementsAre("3"));
  EXPECT_THAT(archive(), ElementsAre("1|a|clear|Plans", "2|a|clear|Plans", "10|a|clear|", "11|b|compact|"));
  EXPECT_THAT(rows("SELECT message_id FROM conversation_tool_steps_deleted"), ElementsAre("3"));
  EXPECT_THAT(rows("SELECT session_key FROM conversation_affinity WHERE session_id LIKE 'sid-%'"),
              ElementsAre("b"));
  EXPECT_THAT(logsContaining("[history]"),
              ElementsAre(::testing::EndsWith("[history] archived 2 message(s) (clear)")));

  const auto deletedAt =
      rows("SELECT DISTINCT deleted_at FROM conversations_deleted WHERE reason='clear' AND id<10");
  ASSERT_EQ(deletedAt.size(), 1u);
  EXPECT_TRUE(parseRFC3339(deletedAt[0]).has_value() && deletedAt[0].size() == 20 &&
              deletedAt[0].ends_with("Z"))
      << deletedAt[0];

  // Nothing left to move: no log, no count.
  clearLogs();
  auto again = archiveConversations(ArchiveFilter::session("a"), "clear");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  EXPECT_THAT(logsContaining("[history]"), IsEmpty());
}

TEST_F(HistoryArchiveTest, ContextResetKeepsCompactionsAndToolSteps) {
  message(1, "a", "user", "hello");
  archived(10, "a", "2026-01-01T00:00:00Z", "compact");
  exec("INSERT INTO conversation_tool_steps_deleted VALUES (1, 1, 'a', 'shell', 'ok', '{}', 'x')");
  exec("INSERT INTO conversation_affinity VALUES ('a', 'sid-a')");

  auto db = agentDB();
  auto tx = db->begin(Context::background());
  ASSERT_TRUE(tx);
  auto n = archiveConversationsTx(Context::background(), *tx, ArchiveFilter::session("a"), "context_reset",
                                  "2026-02-02T00:00:00Z");
  ASSERT_TRUE(n) << n.error().text();
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(*n, 1);
  EXPECT_THAT(archive(), ElementsAre("1|a|context_reset|", "10|a|compact|"));
  EXPECT_THAT(rows("SELECT message_id FROM conversation_tool_steps_deleted"), ElementsAre("1"));
  EXPECT_THAT(rows("SELECT session_id FROM conversation_affinity"), ElementsAre(::testing::Ne("sid-a")));
}

TEST_F(HistoryArchiveTest, ArchivedSummaryKeepsItsFirstCopyOtherRowsAreReplaced) {
  archived(1, "a", "2026-01-01T00:00:00Z", "compact", "first summary");
  exec("UPDATE conversations_deleted SET message_kind='context_summary' WHERE id=1");
  archived(2, "a", "2026-01-01T00:00:00Z", "compact", "first text");
  message(1, "a", "assistant", "second summary", "context_summary");
  message(2, "a", "user", "second text");

  auto n = archiveConversations(ArchiveFilter::all(), "session");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  EXPECT_THAT(rows("SELECT id, content FROM conversations_deleted ORDER BY id"),
              ElementsAre("1|first summary", "2|second text"));
  EXPECT_THAT(rows("SELECT COUNT(*) FROM conversations"), ElementsAre("0"));
}

TEST_F(HistoryArchiveTest, UntitledConversationsTakeTheirFirstUserTextAsTitle) {
  message(1, "a", "user", "tool result", "", "tu-1");
  message(2, "a", "user", "## Fix the login page\nsteps follow");
  message(3, "a", "user", "later text");
  message(4, "b", "assistant", "no user row");
  exec("INSERT INTO session_meta (session_key, title) VALUES ('c', 'Named')");
  message(5, "c", "user", "ignored for a titled conversation");

  ASSERT_TRUE(archiveConversations(ArchiveFilter::all(), "clear"));
  EXPECT_THAT(rows("SELECT DISTINCT session_key, session_title FROM conversations_deleted ORDER BY 1"),
              ElementsAre("a|Fix the login page", "b|", "c|Named"));
}

TEST_F(HistoryArchiveTest, ExpiryComparesBothDeletedAtFormsByTime) {
  const std::string cutoff = "2026-12-15T10:20:30Z";
  struct Case {
    std::int64_t id;
    const char* deletedAt;
    bool expires;
  };
  const Case cases[] = {
      {1, "2026-12-15T10:20:29Z", true},   // one second earlier
      {2, "2026-12-15T10:20:30Z", false},  // at the cut-off
      {3, "2026-12-16T00:00:00Z", false},
      {4, "2026-12-15 10:22:30", false},  // database form, two minutes younger: sorted first as text
      {5, "2026-12-15 10:18:30", true},
      {6, "2026-12-14 23:59:59", true},
      {7, "2026-12-15 23:00:00", false},
  };
  for (const Case& c : cases) archived(c.id, "a", c.deletedAt, "cycle");
  exec(
      "INSERT INTO conversation_tool_steps_deleted VALUES (1, 1, 'a', 'shell', 'ok', '{}', 'x'), "
      "(2, 2, 'a', 'shell', 'ok', '{}', 'x')");

  auto n = expireHistoryArchive(cutoff);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 3);
  std::vector<std::string> kept;
  for (const Case& c : cases) {
    if (!c.expires) kept.push_back(std::to_string(c.id));
  }
  EXPECT_EQ(rows("SELECT id FROM conversations_deleted ORDER BY id"), kept);
  // The expired row's tool steps went with it.
  EXPECT_THAT(rows("SELECT message_id FROM conversation_tool_steps_deleted"), ElementsAre("2"));
}

TEST_F(HistoryArchiveTest, PurgeEmptiesTheArchiveAndStatsFollow) {
  archived(1, "a", "2026-03-01T00:00:00Z", "clear");
  archived(2, "b", "2026-02-01T00:00:00Z", "session");
  ArchiveStats before = archiveStats();
  EXPECT_EQ(before.count, 2);
  EXPECT_EQ(before.oldest, "2026-02-01T00:00:00Z");

  auto n = purgeArchive();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  EXPECT_THAT(logsContaining("[history]"),
              ElementsAre(::testing::EndsWith("[history] archive emptied from the web UI (2 message(s))")));
  ArchiveStats after = archiveStats();
  EXPECT_EQ(after.count, 0);
  EXPECT_EQ(after.oldest, "");
}

TEST_F(HistoryArchiveTest, WithoutADatabaseArchiveAndPurgeFailAndStatsReadZero) {
  if (auto db = agentDB()) (void)db->close();
  setAgentDB(nullptr);
  auto n = archiveConversations(ArchiveFilter::all(), "clear");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "history database unavailable");
  ASSERT_FALSE(purgeArchive());
  EXPECT_EQ(archiveStats().count, 0);
}

TEST(ArchiveRetention, EffectiveDays) {
  EXPECT_EQ(effectiveArchiveRetention(-1), 0);
  EXPECT_EQ(effectiveArchiveRetention(0), 30);
  EXPECT_EQ(effectiveArchiveRetention(7), 7);
}

std::string percentEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

class HistorySearchTest : public HistoryArchiveTest {
 protected:
  nlohmann::json search(const std::string& rawQuery, int expectStatus = 200) {
    http::Request r = testing::makeRequest("GET", "/ui/api/search");
    r.rawQuery = rawQuery;
    testing::RecordingWriter w;
    uiHandleSearch(w, r);
    EXPECT_EQ(w.status(), expectStatus) << rawQuery << " " << w.body();
    return nlohmann::json::parse(w.body(), nullptr, false);
  }
  std::vector<std::int64_t> ids(const nlohmann::json& reply) {
    std::vector<std::int64_t> out;
    for (const auto& hit : reply["results"]) out.push_back(hit["id"].get<std::int64_t>());
    return out;
  }
};

TEST_F(HistorySearchTest, LikeAndQuoteCharactersMatchLiterally) {
  message(1, "a", "user", "costs 50% more");
  message(2, "a", "user", "costs 500 more");
  message(3, "a", "user", "file_name here");
  message(4, "a", "user", "fileXname here");
  message(5, "a", "user", R"(path C:\temp\x)");
  message(6, "a", "user", R"(path C:Xtemp)");
  message(7, "a", "user", R"(he said "it's" fine)");
  archived(8, "a", "2026-01-01T00:00:00Z", "clear", "archived 50% too");

  struct Case {
    std::string q;
    std::vector<std::int64_t> ids;
  };
  const Case cases[] = {
      {"50%", {8, 1}},
      {"e_n", {3}},
      {R"(:\t)", {5}},
      {R"("it's")", {7}},
      {"'; DROP TABLE conversations; --", {}},
      {std::string(10000, 'x'), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q.substr(0, 40));
    auto reply = search("q=" + percentEscape(c.q) + "&scope=all");
    EXPECT_EQ(ids(reply), c.ids);
  }
  EXPECT_THAT(rows("SELECT COUNT(*) FROM conversations"), ElementsAre("7"));
}

TEST_F(HistorySearchTest, ScopesLimitsAndShortQueries) {
  for (int i = 1; i <= 210; ++i) message(i, i % 2 ? "a" : "b", i % 3 ? "user" : "assistant", "needle text");
  message(211, "a", "tool", "needle text");
  exec("INSERT INTO session_meta (session_key, title, project_id) VALUES ('a', 'Alpha', 'p1')");

  struct Case {
    std::string query;
    size_t hits;
  };
  const Case cases[] = {{"q=needle&limit=0", 60},
                        {"q=needle&limit=201", 60},
                        {"q=needle&limit=abc", 60},
                        {"q=needle&limit=200", 200},
                        {"q=needle&limit=5", 5},
                        {"q=needle&session=b&limit=200", 105},
                        {"q=needle&session=b&scope=all&limit=200", 200}};
  for (const Case& c : cases) EXPECT_EQ(search(c.query)["results"].size(), c.hits) << c.query;

  auto first = search("q=needle&session=a&limit=1");
  ASSERT_EQ(first["results"].size(), 1u);
  EXPECT_EQ(first["results"][0]["id"], 209) << "newest first; tool rows are never hits";
  EXPECT_EQ(first["results"][0]["title"], "Alpha");
  EXPECT_FALSE(first["results"][0].contains("deleted_at"));
  EXPECT_EQ(first["scope"], "");

  for (const char* q : {"q=x", "q=%20%20y%20", "q=%C3%BC"}) {
    auto reply = search(q);
    EXPECT_TRUE(reply["results"].is_array() && reply["results"].empty()) << q;
    EXPECT_FALSE(reply.contains("scope")) << q;
  }
  EXPECT_EQ(search("q=needle&scope=project", 400)["error"], "project_id is required for project search");
  EXPECT_EQ(search("q=n&scope=project&project_id=%20", 400)["error"],
            "project_id is required for project search");
}

TEST(EscapeLike, EscapesInOnePass) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"}, {"50%", "50\\%"}, {"a_b", "a\\_b"},       {"\\", "\\\\"},
      {"\\%", "\\\\\\%"}, {"", ""},         {"%_\\", "\\%\\_\\\\"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeLike(in), want) << in;
}

TEST(SnippetAround, CutsAroundTheMatchOnWholeCharacters) {
  const std::string a100(100, 'a');
  const std::string b200(200, 'b');
  struct Case {
    std::string text, query, want;
  };
  const Case cases[] = {
      {"short text with match", "match", "short text with match"},
      {"line one\n\tline\r\ntwo  match", "MATCH", "line one line two match"},
      {a100 + "X" + b200, "x", "…" + std::string(90, 'a') + "X" + std::string(130, 'b') + "…"},
      {"X" + b200, "x", "X" + std::string(130, 'b') + "…"},
      {a100 + "X", "x", "…" + std::string(90, 'a') + "X"},
      {"no hit here", "zzz", "no hit here"},
      // Case folding beyond ASCII finds the match far from the start.
      {a100 + "ÜBER", "über", "…" + std::string(90, 'a') + "ÜBER"},
  };
  for (const Case& c : cases) EXPECT_EQ(snippetAround(c.text, c.query), c.want) << c.text.substr(0, 30);
}

TEST(SnippetAround, NeverSplitsAMultiByteCharacter) {
  // Lower-casing "İ" shortens it, so positions found in the folded text drift from the original;
  // invalid bytes grow to three. Every excerpt must still be valid UTF-8.
  const std::string cases[] = {
      std::string(50, 'x') + "İİİİİİİİİİ" + std::string(300, 'y') + "needle" + std::string(200, 'z'),
      "日本語のテキスト" + std::string(150, ' ') + "needle" + "日本語のテキスト日本語のテキスト",
      std::string(120, '\xff') + "needle" + "ééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééé",
      std::string(95, 'a') + "€€€" + "needle",
  };
  for (const std::string& text : cases) {
    for (const char* q : {"needle", "İ", "€", "日本"}) {
      const std::string out = snippetAround(text, q);
      if (validUTF8(text)) {
        EXPECT_TRUE(validUTF8(out)) << q << ": " << out;
      }
    }
  }
}

}  // namespace
}  // namespace kelto
