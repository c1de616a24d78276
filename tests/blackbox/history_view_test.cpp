// The history view, question dismissal and compaction checkpoints on the real agent, with rows
// written straight into its database.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chat_agent.hpp"

namespace kelto::testing {
namespace {

using Json = nlohmann::json;

// Writes conversations and checkpoints into the agent's database with sql(), then reads them back
// through the web endpoints and compares the JSON with what the stored rows should turn into.
// Requests go through request(), which signs in on first use and then reuses the fixture's cookie,
// so tests need no sign-in step of their own. Row ids are assigned by the database and recovered
// with lastID() right after the inserts, so nothing else may add rows to that table in between.
class HistoryViewBlackboxTest : public WebUIAgentTest {
 protected:
  http::WholeResponse request(const std::string& method, const std::string& path,
                              const std::string& body = "", const std::string& origin = "") {
    // Only an empty cookie triggers the sign-in. A wrong but non-empty one is sent unchanged,
    // which is how a test provokes a 401.
    if (cookie.empty()) signIn();
    http::ClientRequest req;
    req.method = method;
    req.url = url(path);
    if (!cookie.empty()) req.headers.add("Cookie", "zkui=" + cookie);
    if (!body.empty()) req.headers.add("Content-Type", "application/json");
    // Without an origin argument no Origin header is sent at all, so a POST that needs one has to
    // pass sameOrigin().
    if (!origin.empty()) req.headers.add("Origin", origin);
    req.body = body;
    req.options.noProxy = true;
    auto r = http::fetch(Context::background(), std::move(req), 64 << 20);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : http::WholeResponse{};
  }

  // Pass the expected status to read an error body; a mismatch is recorded but the body is still
  // parsed and returned.
  Json getJSON(const std::string& path, int status = 200) {
    auto r = request("GET", path);
    EXPECT_EQ(r.status, status) << path << ": " << r.body;
    return Json::parse(r.body, nullptr, false);
  }

  std::string sameOrigin() const { return "http://127.0.0.1:" + std::to_string(port); }

  // The table must hold at least one row, or there is no number to parse. stoll stops at the
  // newline that ends the query output.
  std::int64_t lastID(const std::string& table) { return std::stoll(sql("SELECT MAX(id) FROM " + table)); }
};

// The id column reports notnull 0 because SQLite does not mark an INTEGER PRIMARY KEY as NOT NULL
// in table_info. The name notnull is quoted in the query because it is also an SQL keyword.
TEST_F(HistoryViewBlackboxTest, SchemaOnStartAndAgain) {
  EXPECT_EQ(
      sql("SELECT group_concat(name || ':' || type || ':' || \"notnull\", ',') FROM "
          "pragma_table_info('conversation_compactions')"),
      "id:INTEGER:0,session_key:TEXT:1,created_at:TEXT:1,title:TEXT:1,summary:TEXT:1,compacted:INTEGER:1,"
      "message_count:INTEGER:1,snapshot:TEXT:1\n");
  EXPECT_EQ(sql("SELECT group_concat(name, ',') FROM pragma_index_info('compaction_history_session')"),
            "session_key,id\n");
  // A default of 0 on a NOT NULL column lets inserts that leave it out, as those in the tests
  // below do, still succeed.
  EXPECT_EQ(sql("SELECT dflt_value || ':' || \"notnull\" FROM pragma_table_info('conversations') "
                "WHERE name='question_dismissed'"),
            "0:1\n");
  // "duplicate column" is SQLite's wording when ALTER TABLE adds an existing column, so the second
  // start must notice that the column is there.
  agent.reset();
  startAgent();
  EXPECT_THAT(agent->log(), ::testing::Not(::testing::HasSubstr("duplicate column")));
  EXPECT_THAT(agent->log(), ::testing::Not(::testing::HasSubstr("question_dismissed")));
}

TEST_F(HistoryViewBlackboxTest, NewestRowsOldestFirstAndFlattenedContent) {
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
      "INSERT INTO conversations (session_key, role, content) "
      "SELECT 'webui:h', CASE WHEN i % 2 = 1 THEN 'user' ELSE 'assistant' END, 'row ' || i FROM n");
  auto r = request("GET", "/ui/api/history?session=webui:h");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
  const Json h = Json::parse(r.body, nullptr, false);
  // Of 250 rows the newest 200 are returned, in ascending order: 250 - 200 = 50 are skipped, so
  // the first is row 51.
  ASSERT_EQ(h["messages"].size(), 200u);
  EXPECT_EQ(h["messages"][0]["text"], "row 51");
  EXPECT_EQ(h["messages"][199]["text"], "row 250");
  EXPECT_EQ(h["session"], "webui:h");

  // Four rows, three messages: the one with an empty content array is left out. The others cover a
  // summary row, an array of mixed parts, and text that starts like JSON but is not.
  sql("INSERT INTO conversations (session_key, role, content) VALUES ('webui:f', 'user', '[]');"
      "INSERT INTO conversations (session_key, role, content, message_kind) VALUES "
      "('webui:f', 'system', 'older summary', 'context_summary');"
      "INSERT INTO conversations (session_key, role, content) VALUES ('webui:f', 'assistant', "
      "'[{\"type\":\"text\",\"text\":\"a\"},{\"type\":\"text\",\"text\":\"b\"},"
      "{\"type\":\"tool_use\",\"id\":\"t1\",\"name\":\"shell\",\"input\":{}}]');"
      "INSERT INTO conversations (session_key, role, content) VALUES ('webui:f', 'user', '[not json');");
  const Json f = getJSON("/ui/api/history?session=webui:f")["messages"];
  ASSERT_EQ(f.size(), 3u) << f.dump();
  // The stored text "older summary" is not shown; a fixed notice takes its place.
  EXPECT_EQ(f[0]["kind"], "context_summary");
  EXPECT_EQ(
      f[0]["text"],
      "[CONVERSATION SUMMARY] Context compacted. Earlier messages are retained in the history archive.");
  // Text parts are joined with a newline, while the tool call adds only its name to a separate
  // list.
  EXPECT_EQ(f[1]["text"], "a\nb");
  EXPECT_EQ(f[1]["tools"], Json::array({"shell"}));
  // Content that fails to parse is shown verbatim instead of being dropped or failing the request.
  EXPECT_EQ(f[2]["text"], "[not json");

  // This has to stay last: the bad cookie is not empty, so every later request in the test would
  // keep sending it.
  cookie = "nope";
  EXPECT_EQ(request("GET", "/ui/api/history?session=webui:h").status, 401);
}

TEST_F(HistoryViewBlackboxTest, QuestionDismissal) {
  sql("INSERT INTO conversations (session_key, role, content) VALUES ('webui:q', 'user', 'which one?');"
      "INSERT INTO conversations (session_key, role, content) VALUES ('webui:q', 'assistant', "
      "'Choose:\n<<<ASK_USER\n{\"questions\":[{\"question\":\"Which?\",\"options\":[{\"label\":\"A\"}]}]}\n"
      "ASK_USER>>>');"
      "INSERT INTO conversations (session_key, role, content) VALUES ('webui:q', 'assistant', 'no card');");
  // The three rows were inserted in a run, so counting back from the newest id gives the question
  // and then the user row.
  const std::int64_t plain = lastID("conversations");
  const std::int64_t asked = plain - 1;
  const std::int64_t user = plain - 2;
  const auto body = [](std::int64_t id) {
    return dumpJSON(Json{{"session_key", "webui:q"}, {"message_id", id}});
  };

  auto ok = request("POST", "/ui/api/question-dismiss", body(asked), sameOrigin());
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(Json::parse(ok.body), (Json{{"dismissed", true}, {"message_id", asked}}));
  const Json m = getJSON("/ui/api/history?session=webui:q")["messages"];
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[1]["question_dismissed"], true);
  // The key is absent on a message that was not dismissed, rather than present as false.
  EXPECT_FALSE(m[2].contains("question_dismissed"));

  struct Refusal {
    std::string method;
    std::string body;
    std::string origin;
    int status;
    std::string error;
  };
  // A user row counts as not found even though its id belongs to the conversation, while an
  // assistant row without a card gives 409. The foreign origin is refused although its message id
  // is valid.
  const Refusal refusals[] = {
      {"POST", body(user), sameOrigin(), 404, "Question not found in this conversation"},
      {"POST", body(plain), sameOrigin(), 409, "This message does not contain a question"},
      {"POST", body(asked), "http://evil.example", 403, "same-origin JSON request required"},
      {"GET", "", "", 405, "POST required"},
  };
  // The expected error text labels the status check, so a failure tells which case broke.
  for (const auto& c : refusals) {
    auto r = request(c.method, "/ui/api/question-dismiss", c.body, c.origin);
    EXPECT_EQ(r.status, c.status) << c.error;
    EXPECT_EQ(Json::parse(r.body, nullptr, false), (Json{{"error", c.error}})) << r.body;
  }
}

TEST_F(HistoryViewBlackboxTest, CheckpointPagesAndList) {
  Json snapshot = Json::array();
  for (int i = 1; i <= 250; ++i)
    snapshot.push_back({{"id", i}, {"role", "user"}, {"text", "m" + std::to_string(i)}});
  std::string text = dumpJSON(snapshot);
  std::string quoted;
  // Doubles each single quote so that the JSON can sit inside an SQL string literal: it's becomes
  // it''s.
  for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  sql("INSERT INTO conversation_compactions (session_key, created_at, title, summary, compacted, "
      "message_count, "
      "snapshot) VALUES ('webui:c', '2026-03-01T10:00:00Z', 'title', 'summary', 250, 250, '" +
      quoted + "')");
  const std::string id = std::to_string(lastID("conversation_compactions"));

  struct Page {
    std::string offset;
    size_t size;
    int next;
  };
  // Pages hold 100 messages and next_offset is the offset plus 100 while more remain. At 200 only
  // 50 are left, so it is -1; an offset past the end gives an empty page, not an error, and still
  // carries the entry.
  for (const Page& p :
       {Page{"0", 100, 100}, Page{"100", 100, 200}, Page{"200", 50, -1}, Page{"999", 0, -1}}) {
    const Json page = getJSON("/ui/api/compactions?session_key=webui:c&id=" + id + "&offset=" + p.offset);
    EXPECT_EQ(page["messages"].size(), p.size) << p.offset;
    EXPECT_EQ(page["next_offset"], p.next) << p.offset;
    EXPECT_EQ(page["entry"]["title"], "title");
  }
  EXPECT_EQ(getJSON("/ui/api/compactions?session_key=webui:c&id=0&offset=0", 400)["error"],
            "invalid checkpoint");
  EXPECT_EQ(getJSON("/ui/api/compactions?session_key=webui:c&id=abc", 400)["error"], "invalid checkpoint");
  // The id exists but belongs to webui:c, so asking under another conversation must look the same
  // as a missing checkpoint.
  EXPECT_EQ(getJSON("/ui/api/compactions?session_key=webui:other&id=" + id, 404)["error"],
            "Checkpoint is no longer available");
  // An overlong key of 513 characters gets the message for a required key, not one about length.
  EXPECT_EQ(getJSON("/ui/api/compactions?session_key=" + std::string(513, 'k'), 400)["error"],
            "session_key is required");
  auto post = request("POST", "/ui/api/compactions?session_key=webui:c", "{}");
  EXPECT_EQ(post.status, 405);
  // The no-store header has to be present on refusals too, not just on successful answers.
  EXPECT_EQ(post.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(Json::parse(post.body)["error"], "method not allowed");

  // With the checkpoint above this makes 101, one more than the list returns. All share one
  // created_at, so time alone cannot order them.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
      "INSERT INTO conversation_compactions (session_key, created_at, title, summary, compacted, "
      "message_count, "
      "snapshot) SELECT 'webui:c', '2026-03-01T10:00:00Z', 't' || i, '', 1, 0, '[]' FROM n");
  const Json list = getJSON("/ui/api/compactions?session_key=webui:c");
  ASSERT_EQ(list["entries"].size(), 100u);
  // List entries leave out the snapshot; messages are fetched page by page with an id, as above.
  EXPECT_FALSE(list["entries"][0].contains("snapshot"));
  // The cursor for the next request is the id of the last entry returned.
  EXPECT_EQ(list["next_before"], list["entries"][99]["id"]);
}

}  // namespace
}  // namespace kelto::testing
