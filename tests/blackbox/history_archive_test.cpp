// The history archive on the real agent: its table after a start, clearing through the web UI
// and the agent API, the search over live and archived rows, statistics and purge, and the
// expiry pass at start.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "chat_agent.hpp"
#include "support/eventually.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

// Seeds the agent's database directly through sql(), drives the running agent over HTTP, then
// checks each step from several sides: the response, the rows left behind and the log. The archive
// and purge test is one long sequence whose counts build on each other, so moving a step changes
// the numbers expected after it. Requests made through ui() send the fixture's cookie as it
// stands, so signIn() has to come first. Rows written before restart() are still there afterwards,
// which is how the start-time work is tested.
class HistoryArchiveTest : public WebUIAgentTest {
 protected:
  // A signed-in request from the page's own origin.
  http::WholeResponse ui(const std::string& method, const std::string& path, const std::string& body = "",
                         const std::string& contentType = "application/json") {
    http::ClientRequest req;
    req.method = method;
    req.url = url(path);
    req.headers.add("Cookie", "zkui=" + cookie);
    req.headers.add("Origin", "http://127.0.0.1:" + std::to_string(port));
    if (!body.empty()) req.headers.add("Content-Type", contentType);
    req.body = body;
    req.options.noProxy = true;
    // A transport failure is recorded as a non-fatal failure and an empty response is returned, so
    // callers carry on without dereferencing an error and their own checks fail too.
    auto r = http::fetch(Context::background(), std::move(req), 16 << 20);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : http::WholeResponse{};
  }

  // With exceptions off, a malformed body becomes a discarded value instead of throwing in the
  // parser. The status is not checked here.
  Json uiJSON(const std::string& path) { return Json::parse(ui("GET", path).body, nullptr, false); }

  // The old agent is destroyed before the new one is created, so the two never overlap on the same
  // database. Later agent-> calls, log() included, go to the new object.
  void restart() {
    agent.reset();
    startAgent();
  }

  // Turns "2026-03-01T10:00:00Z" into "2026-03-01 10:00:00". The input must end in a one-character
  // zone, because exactly one character is dropped.
  static std::string databaseForm(std::string rfc3339) {
    rfc3339[10] = ' ';
    rfc3339.pop_back();
    return rfc3339;
  }
};

TEST_F(HistoryArchiveTest, TableHasItsColumnsAndIndexAfterEachStart) {
  EXPECT_EQ(sql("SELECT group_concat(name, ',') FROM pragma_table_info('conversations_deleted')"),
            "id,session_key,role,content,tool_use_id,tool_name,created_at,image_path,deleted_at,reason,"
            "session_title,message_kind,template_input_id,activity_json\n");
  EXPECT_EQ(sql("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='conversations_deleted'"),
            "idx_conv_del_session\n");
  // The second start meets a table that already has every column, so a migration that blindly
  // added one again would leave a complaint in the log.
  restart();
  EXPECT_THAT(agent->log(), Not(HasSubstr("column")));
  EXPECT_THAT(agent->log(), Not(HasSubstr("failed")));
}

TEST_F(HistoryArchiveTest, ClearSearchStatsAndPurge) {
  // A fatal assertion inside a helper only leaves the helper; this wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(signIn());
  // 250 rows of one untitled conversation, the first a user row, one of them quoting a percentage.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<250) "
      "INSERT INTO conversations (session_key, role, content) SELECT 'webui:h', "
      "CASE WHEN i%2=1 THEN 'user' ELSE 'assistant' END, "
      "CASE WHEN i=1 THEN '## Quarterly budget review' || char(10) || 'details' "
      "WHEN i=7 THEN 'it costs 50% more' ELSE 'needle row ' || i END FROM n");
  // The "500" row is a decoy: if the % in the query "50%" acted as a LIKE wildcard, this row would
  // match too and the search below would find three rows instead of two.
  sql("INSERT INTO conversations (session_key, role, content) VALUES "
      "('webui:live', 'user', 'live costs 50% more'), ('webui:live', 'user', 'live costs 500 more')");
  // Checkpoints of the cleared conversation and of another one; the table as the compaction
  // history makes it, for a build that lacks it.
  sql("CREATE TABLE IF NOT EXISTS conversation_compactions (id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "session_key TEXT NOT NULL, created_at TEXT NOT NULL, title TEXT NOT NULL, summary TEXT NOT NULL, "
      "compacted INTEGER NOT NULL, message_count INTEGER NOT NULL, snapshot TEXT NOT NULL)");
  // Recent: the start's expiry pass, late on a loaded machine, would remove older ones.
  const std::string made = formatRFC3339(std::chrono::system_clock::now() - std::chrono::days(1));
  sql("INSERT INTO conversation_compactions (session_key, created_at, title, summary, compacted, "
      "message_count, snapshot) VALUES ('webui:h', '" +
      made + "', '', '', 1, 0, '[]'), ('webui:live', '" + made + "', '', '', 1, 0, '[]')");

  auto cleared = ui("POST", "/ui/api/clear", R"({"session_key":"webui:h"})");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, "{\"status\":\"cleared\",\"session_key\":\"webui:h\"}\n");
  EXPECT_TRUE(agent->waitForLog("[history] archived 250 message(s) (clear)", 5s)) << agent->log();
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversations WHERE session_key='webui:h'"), "0\n");
  // Equal MIN and MAX show that all 250 rows carry the same reason and title, and one distinct
  // deleted_at shows that the batch shares a single stamp. The title comes from the first line of
  // row 1, without its "## " marker and without "details".
  EXPECT_EQ(sql("SELECT COUNT(*), MIN(reason), MAX(reason), MIN(session_title), MAX(session_title), "
                "COUNT(DISTINCT deleted_at) FROM conversations_deleted"),
            "250|clear|clear|Quarterly budget review|Quarterly budget review|1\n");
  // The query output ends in a newline, which must go before the size check:
  // "2026-03-01T10:00:00Z" is exactly 20 characters with the T at index 10.
  const std::string stamp = sql("SELECT deleted_at FROM conversations_deleted LIMIT 1");
  const std::string deletedAt(trimSpace(stamp));
  EXPECT_TRUE(deletedAt.size() == 20 && deletedAt[10] == 'T' && deletedAt.ends_with("Z") &&
              parseRFC3339(deletedAt).has_value())
      << deletedAt;
  // Clearing a conversation takes its checkpoints along and leaves those of other conversations.
  EXPECT_EQ(sql("SELECT session_key FROM conversation_compactions"), "webui:live\n");

  // Percent signs match themselves; archived hits say when and why they were archived.
  Json found = uiJSON("/ui/api/search?q=50%25&scope=all");
  // Fatal, because the lines below index both results. The live hit comes before the archived one.
  ASSERT_EQ(found["results"].size(), 2u) << found.dump();
  EXPECT_EQ(found["query"], "50%");
  EXPECT_EQ(found["scope"], "all");
  const Json& live = found["results"][0];
  EXPECT_EQ(live["text"], "live costs 50% more");
  EXPECT_EQ(live["session"], "webui:live");
  EXPECT_FALSE(live.contains("deleted_at") || live.contains("reason")) << live.dump();
  const Json& old = found["results"][1];
  EXPECT_EQ(old["text"], "it costs 50% more");
  EXPECT_EQ(old["deleted_at"], deletedAt);
  EXPECT_EQ(old["reason"], "clear");
  EXPECT_EQ(old["title"], "Quarterly budget review");

  // 248 rows contain "needle" (250 less rows 1 and 7), yet asking for 201 yields 60.
  EXPECT_EQ(uiJSON("/ui/api/search?q=needle&scope=all&limit=201")["results"].size(), 60u);
  // No seeded row contains an x. The exact body also shows that this answer has no scope key,
  // unlike the search above.
  EXPECT_EQ(ui("GET", "/ui/api/search?q=x").body, "{\"query\":\"x\",\"results\":[]}\n");
  auto noProject = ui("GET", "/ui/api/search?q=needle&scope=project");
  EXPECT_EQ(noProject.status, 400);
  EXPECT_EQ(noProject.body, "{\"error\":\"project_id is required for project search\"}\n");

  // Comparing the whole object also catches extra keys. The oldest stamp equals deletedAt because
  // the only batch so far has one stamp.
  Json stats = uiJSON("/ui/api/search?stats=1");
  EXPECT_EQ(stats, (Json{{"deleted_count", 250}, {"oldest", deletedAt}, {"retention_days", 30}}));

  // The action is valid and only the content type is wrong; the count afterwards proves that the
  // refusal came before any row was removed.
  auto plain = ui("POST", "/ui/api/search", R"({"action":"purge"})", "text/plain");
  EXPECT_EQ(plain.status, 403);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversations_deleted"), "250\n");
  auto other = ui("POST", "/ui/api/search", R"({"action":"other"})");
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.body, "{\"error\":\"action must be purge\"}\n");

  // The upper-case key is deliberate: the action name is matched without regard to case.
  auto purged = ui("POST", "/ui/api/search", R"({"ACTION":"purge"})");
  EXPECT_EQ(purged.status, 200);
  EXPECT_EQ(Json::parse(purged.body, nullptr, false),
            (Json{{"purged", 250}, {"deleted_count", 0}, {"retention_days", 30}}));
  EXPECT_TRUE(agent->waitForLog("[history] archive emptied from the web UI (250 message(s))", 5s));
  EXPECT_EQ(uiJSON("/ui/api/search?stats=1"),
            (Json{{"deleted_count", 0}, {"oldest", ""}, {"retention_days", 30}}));
  // The purge also drops the checkpoint of webui:live, which had survived the clear; that
  // conversation's own messages stay, as the last check of this test shows.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversation_compactions"), "0\n");

  // The agent API's clear archives a titled conversation under its title.
  sql("INSERT INTO session_meta (session_key, title) VALUES ('agent:t', 'Named')");
  sql("INSERT INTO conversations (session_key, role, content) VALUES ('agent:t', 'user', 'a'), "
      "('agent:t', 'assistant', 'b')");
  auto viaAPI = post(R"({"session_key":"agent:t"})", "POST", "/clear");
  EXPECT_EQ(viaAPI.status, 200);
  // The stored title wins over one derived from the first user row, which would have been "a".
  EXPECT_EQ(sql("SELECT COUNT(*), MIN(session_title) FROM conversations_deleted WHERE session_key='agent:t'"),
            "2|Named\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversations WHERE session_key='webui:live'"), "2\n");
}

TEST_F(HistoryArchiveTest, StartExpiresRowsPastTheRetentionInEitherForm) {
  const auto now = std::chrono::system_clock::now();
  const std::string old40 = formatRFC3339(now - std::chrono::days(40));
  const std::string young20 = formatRFC3339(now - std::chrono::days(20));
  // Written as the cycle loop writes it: sorts before an RFC 3339 cut-off of the same day.
  const std::string nearCutoff = databaseForm(formatRFC3339(now - std::chrono::days(30) + 2min));
  // Fixed ids let the later queries name the survivors: 1 is past 30 days and goes, 2 and 3 stay.
  sql("INSERT INTO conversations_deleted (id, session_key, role, content, deleted_at, reason) VALUES "
      "(1, 'k', 'user', 'old', '" +
      old40 + "', 'clear'), (2, 'k', 'user', 'young', '" + young20 +
      "', 'clear'), (3, 'k', 'user', 'cycle', '" + nearCutoff + "', 'cycle')");
  restart();
  // Waiting for the log line also keeps the query below from running before the expiry pass has
  // finished.
  EXPECT_TRUE(agent->waitForLog("[history] expired 1 archived message(s) older than 30 days", 30s))
      << agent->log();
  EXPECT_EQ(sql("SELECT id FROM conversations_deleted ORDER BY id"), "2\n3\n");

  // Retention off: nothing expires and the statistics say 0 days.
  Json cfg = Json::parse(readTestFile(dir.file("config.json")));
  // Only this key changes; the rest of the configuration is read and written back, so the agent
  // starts with its other settings intact.
  cfg["archive_retention_days"] = -1;
  writeTestFile(dir.file("config.json"), dumpJSON(cfg));
  // Row 4 has the same 40-day-old stamp that got row 1 expired, so its survival can only come from
  // the changed setting.
  sql("INSERT INTO conversations_deleted (id, session_key, role, content, deleted_at, reason) VALUES "
      "(4, 'k', 'user', 'old', '" +
      old40 + "', 'clear')");
  restart();
  ASSERT_NO_FATAL_FAILURE(signIn());
  EXPECT_EQ(uiJSON("/ui/api/search?stats=1")["retention_days"], 0);
  // There is no log line to wait for when nothing should happen, so a fixed pause gives an
  // unwanted pass time to show itself.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(sql("SELECT id FROM conversations_deleted ORDER BY id"), "2\n3\n4\n");
  // The previous start did log this text, so the check depends on log() covering the current agent
  // only.
  EXPECT_THAT(agent->log(), Not(HasSubstr("[history] expired")));
}

}  // namespace
}  // namespace kelto::testing
