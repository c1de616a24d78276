// The conversation list on a real SQLite file (sources, counts, ordering, meta columns), the
// action body's refusals and the same-origin guard, and the title, key and status rules as tables.
#include "webui/session_list.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "projects/project_schema.hpp"
#include "projects/project_store.hpp"
#include "session/session_prefs.hpp"
#include "session/session_schema.hpp"
#include "session/template_policy.hpp"
#include "support/recording_writer.hpp"
#include "turns/turn_schema.hpp"
#include "webui/session_create.hpp"

namespace kelto {
namespace {

using ::testing::ElementsAre;
using testing::makeRequest;
using testing::RecordingWriter;
using Json = nlohmann::json;

// 80 is a count of characters, not bytes. Ninety two-byte letters are cut to 80, which is 160
// bytes; a cut at 80 bytes would keep just 40 letters. Blanks at both ends are trimmed, so a title
// of nothing but blanks comes back empty.
TEST(RenameTitleTest, TrimsAndCutsByCharacter) {
  const std::string hundred(100, 'a');
  std::string hebrew;
  for (int i = 0; i < 90; ++i) hebrew += "\xd7\xa9";  // two bytes each
  struct Case {
    std::string in, out;
  } const cases[] = {
      {"  hello \n", "hello"},
      {" \t\n ", ""},
      {hundred, std::string(80, 'a')},
      {hebrew, hebrew.substr(0, 160)},
  };
  for (const auto& c : cases) EXPECT_EQ(renameTitle(c.in), c.out) << c.in;
}

TEST(NewWebUIKeyTest, Rules) {
  // The limit counts bytes, prefix included: 6 + 250 = 256 passes and 257 fails. Control
  // characters, DEL among them, are refused, while UTF-8 letters pass. The row with a zero byte
  // gives its length of 9, since the constructor from a plain literal would stop at the zero and
  // leave the valid webui:a.
  struct Case {
    std::string key;
    bool ok;
  } const cases[] = {
      {"webui:abc", true},
      {"webui:", false},
      {"", false},
      {"telegram:1", false},
      {"webui:" + std::string(250, 'k'), true},  // 256 bytes
      {"webui:" + std::string(251, 'k'), false},
      {"webui:a\nb", false},
      {std::string("webui:a\0b", 9), false},
      {"webui:a\x7f", false},
      {"webui:\xd7\xa9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(validNewWebUIKey(c.key), c.ok) << c.key;
}

TEST(SessionActionStatusTest, ByErrorOrWrappedCause) {
  // Most rows build the error from its text alone, so rewording a message can change the status
  // the browser gets. A conflict with what is stored is 409, also when wrapped, and a bad request
  // is 400. The unavailable database, which is neither, gives 500.
  struct Case {
    Error err;
    int status;
  } const cases[] = {
      {errTemplateLocked(), 403},
      {Error("conversation already exists"), 409},
      {Error::wrap("create", Error("conversation already exists")), 409},
      {Error("the conversation's project changed in another window; refresh and try again"), 409},
      {Error("a new webui conversation key is required"), 400},
      {Error("verification must be off or empty (agent defaults)"), 400},
      {Error("history database unavailable"), 500},
  };
  for (const auto& c : cases) EXPECT_EQ(sessionActionStatus(c.err), c.status) << c.err.text();
}

class SessionListTest : public testing::AgentDBTest {
 protected:
  // Columns are added to a table that must already be there, so the base tables come first. The
  // cache is reset at the end, so preferences read by an earlier test can't answer for this
  // database.
  void SetUp() override {
    AgentDBTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(openDB());
    ASSERT_NO_FATAL_FAILURE(prepareBaseTables());
    ensureSessionPrefsColumns(*agentDB());
    ASSERT_TRUE(ensureMessageQueue(*agentDB()));
    ASSERT_TRUE(ensureSessionTemplates(*agentDB()));
    resetSessionPrefsCacheForTesting();
  }

  // The time is given by the caller, as the order of the list and its dates are what the tests
  // compare.
  void message(const std::string& key, const std::string& created) {
    exec("INSERT INTO conversations (session_key, role, content, created_at) VALUES (?, 'user', 'x', ?)",
         dbArgs(key, created));
  }
  void queued(const std::string& id, const std::string& key, const std::string& state,
              const std::string& created) {
    exec("INSERT INTO chat_message_queue (id, session_key, body, state, created_at) VALUES (?, ?, 'b', ?, ?)",
         dbArgs(id, key, state, created));
  }

  // Runs the handler directly, with no server. status is set before the body is parsed; a body
  // that isn't JSON throws and fails the test.
  Json call(const std::string& method, const std::string& body,
            std::vector<std::pair<std::string, std::string>> headers, int& status) {
    RecordingWriter w;
    http::Request r = makeRequest(method, "/ui/api/sessions", body, std::move(headers));
    uiHandleSessions(w, r);
    status = w.status();
    return Json::parse(w.body());
  }
  // No Origin header goes along, so this passes the same-origin guard as a non-browser client.
  Json post(const std::string& body, int& status) {
    return call("POST", body, {{"Content-Type", "application/json"}}, status);
  }
};

TEST_F(SessionListTest, JoinsSourcesCountsAndOrders) {
  message("tg:old", "2026-01-01 10:00:00");
  message("tg:old", "2026-01-02 10:00:00");
  message("tg:new", "2026-03-01 10:00:00");
  queued("q1", "webui:queued", "pending", "2026-02-01 10:00:00");
  queued("q2", "tg:old", "pending", "2026-01-03 10:00:00");
  queued("q3", "tg:old", "delivered", "2026-05-01 10:00:00");
  exec("INSERT INTO session_meta (session_key, title, pinned, model) VALUES ('tg:old', 'Old', 1, 'm1')");
  exec("INSERT INTO session_meta (session_key) VALUES ('webui:empty'), ('other:meta-only')");

  // tg:old has two messages and one pending row, so its count is 3. Its last date comes from the
  // pending q2 and its created date from the first message; the delivered q3, though newest of
  // all, changes neither. other:meta-only has a meta row but no web key, so it isn't listed.
  auto list = listWebUISessions();
  std::vector<std::string> keys;
  for (const auto& s : list) keys.push_back(s.key + "=" + std::to_string(s.count));
  // Pinned first whatever its age; a delivered queue row neither counts nor dates; a meta row
  // lists only for an empty web conversation.
  EXPECT_THAT(keys, ElementsAre("tg:old=3", "tg:new=1", "webui:queued=1", "webui:empty=0"));
  EXPECT_EQ(list[0].last, "2026-01-03 10:00:00");
  EXPECT_EQ(list[0].createdAt, "2026-01-01 10:00:00");
  EXPECT_EQ(list[0].title, "Old");
  EXPECT_EQ(list[0].model, "m1");
  EXPECT_EQ(list[3].last, "");
  EXPECT_EQ(list[3].createdAt, "");

  const Json j = listedSessionJSON(list[3]);
  // nlohmann sorts object keys, so the whole text can be compared. An empty title and model are
  // left out, while the empty dates are sent.
  EXPECT_EQ(
      j.dump(),
      R"({"archived":false,"busy":false,"count":0,"created_at":"","key":"webui:empty","last":"","live":false,)"
      R"("pinned":false,"short_voice":"off"})");
}

TEST_F(SessionListTest, SettersWriteMetaRows) {
  ASSERT_TRUE(setSessionPinned("tg:a", true));
  ASSERT_TRUE(setSessionTitle("tg:a", "T"));
  ASSERT_TRUE(setSessionArchived("tg:a", true));
  // The comparison turns archived_at into 1 or 0, so the result doesn't depend on the clock.
  // Unarchiving has to empty it again, which the second query shows as nothing after the bar.
  auto got = rows(
      "SELECT archived, pinned, title, title_src, archived_at<>'' FROM session_meta WHERE "
      "session_key='tg:a'");
  EXPECT_THAT(got, ElementsAre("1|1|T|0|1"));
  ASSERT_TRUE(setSessionArchived("tg:a", false));
  EXPECT_THAT(rows("SELECT archived, archived_at FROM session_meta WHERE session_key='tg:a'"),
              ElementsAre("0|"));
}

TEST_F(SessionListTest, ActionRefusals) {
  // Wrong types and an oversized body get the same text as broken JSON: the row with the padding
  // is well formed and fails for its 4100 extra bytes. Action names are case-sensitive, so Create
  // counts as unknown. The escaped control character is decoded before the key rule sees and
  // refuses it.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } const cases[] = {
      {"not json", 400, "Invalid session JSON"},
      {R"({"action":"rename","key":"k","title":5})", 400, "Invalid session JSON"},
      {R"({"action":"prefs","key":"k","auto_compact":"yes"})", 400, "Invalid session JSON"},
      {R"({"action":"pin","key":"k","x":")" + std::string(4100, 'a') + R"("})", 400, "Invalid session JSON"},
      {R"({"action":"Create","key":"webui:x"})", 400,
       "action (create|archive|unarchive|rename|prefs|assign_project|pin|unpin|delete) and key are required"},
      {R"({"action":"pin","key":""})", 400,
       "action (create|archive|unarchive|rename|prefs|assign_project|pin|unpin|delete) and key are required"},
      {R"({"action":"create","key":"webui:"})", 400, "a new webui conversation key is required"},
      {R"({"action":"create","key":"webui:a\u0001"})", 400, "a new webui conversation key is required"},
      {R"({"action":"assign_project","key":"k"})", 400, "an existing destination project is required"},
  };
  for (const auto& c : cases) {
    int status = 0;
    Json j = post(c.body, status);
    EXPECT_EQ(status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(j.value("error", ""), c.error) << c.body.substr(0, 80);
  }
  EXPECT_THAT(rows("SELECT session_key FROM session_meta"), ::testing::IsEmpty());
}

TEST_F(SessionListTest, ActionsNeedSameOriginJSONButTheListDoesNot) {
  int status = 0;
  Json j = call("POST", R"({"action":"pin","key":"tg:a"})", {{"Content-Type", "text/plain"}}, status);
  EXPECT_EQ(status, 403);
  EXPECT_EQ(j.value("error", ""), "same-origin JSON request required");
  // The content type is right this time, but Origin names another host than Host, and both
  // conditions have to hold.
  j = call("POST", R"({"action":"pin","key":"tg:a"})",
           {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}, {"Host", "127.0.0.1:9"}},
           status);
  EXPECT_EQ(status, 403);
  EXPECT_THAT(rows("SELECT session_key FROM session_meta"), ::testing::IsEmpty());

  // No Origin: a non-browser client.
  j = post(R"({"action":"pin","key":"tg:a"})", status);
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(j["sessions"].is_null());  // nothing stored yet, only meta for a non-web key
  EXPECT_THAT(logsContaining("[webui] session tg:a pind"), ::testing::SizeIs(1));

  // Reading the list is allowed even with a foreign Origin. With nothing stored, the default key
  // and sidebar view are still filled in.
  j = call("GET", "", {{"Origin", "http://evil.example"}}, status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(j["default"], "webui:local");
  EXPECT_EQ(j["sidebar_view"].dump(), R"({"direction":"desc","grouping":"project","sort":"updated"})");
  EXPECT_EQ(j["retention_removed"], false);
}

// The sidebar draws its project groups and the project dialog its list from this answer.
TEST_F(SessionListTest, ListCarriesTheStoredProjects) {
  int status = 0;
  // Without a projects table the list still answers, with null in place of the projects.
  EXPECT_TRUE(call("GET", "", {}, status)["projects"].is_null());
  ensureProjectsTable(*agentDB());
  auto saved = saveProjectWithModelSwitch(
      {.name = "Alpha", .retention = ProjectRetentionPolicy{.action = "archive", .afterSeconds = 172800}});
  ASSERT_TRUE(saved) << saved.error().text();
  // An existing project id is accepted, and the conversation counts as the project's one session
  // though it has no messages yet.
  ASSERT_TRUE(createWebUISession("webui:in-alpha", saved->id));
  Json j = call("GET", "", {}, status);
  ASSERT_EQ(status, 200);
  ASSERT_EQ(j["projects"].size(), 1u);
  EXPECT_EQ(j["projects"][0]["id"], saved->id);
  EXPECT_EQ(j["projects"][0]["name"], "Alpha");
  EXPECT_EQ(j["projects"][0]["sessions"], 1);
  EXPECT_EQ(j["projects"][0]["session_retention"]["after_seconds"], 172800);
}

TEST_F(SessionListTest, ListSendsTheSavedSidebarViewOrTheWholeDefault) {
  // One bad or absent member drops the stored view as a whole: day and name are not kept beside a
  // default direction, so the page gets either what was saved or the full default.
  const std::string def = R"({"direction":"desc","grouping":"project","sort":"updated"})";
  struct Case {
    std::string stored, sent;
  } const cases[] = {
      {R"({"grouping":"day","sort":"name","direction":"asc"})",
       R"({"direction":"asc","grouping":"day","sort":"name"})"},
      {R"({"grouping":"day","sort":"name","direction":"up"})", def},
      {R"({"grouping":"day","sort":"name"})", def},
      {"not json", def},
  };
  for (const auto& c : cases) {
    // Replaces the row, as the loop writes the same key each time.
    exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('webui_sidebar_view', ?)", dbArgs(c.stored));
    int status = 0;
    Json j = call("GET", "", {}, status);
    EXPECT_EQ(j["sidebar_view"].dump(), c.sent) << c.stored;
  }
}

TEST_F(SessionListTest, PrefsLogsTheSavedValues) {
  int status = 0;
  // Values the request leaves out are logged as empty strings, so the line shows the full set
  // after the save.
  Json j = post(R"({"action":"prefs","key":"webui:p","effort":"high","permission":"ask"})", status);
  ASSERT_EQ(status, 200) << j.dump();
  EXPECT_THAT(logsContaining("[webui] session webui:p prefs: model=\"\" effort=\"high\" live_thinking=\"\" "
                             "permission=\"ask\" prompt=\"\" project=\"\""),
              ::testing::SizeIs(1));
  EXPECT_THAT(logsContaining("[webui] session webui:p prefsd"), ::testing::SizeIs(1));
  j = post(R"({"action":"prefs","key":"webui:p","verification":"on"})", status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(j.value("error", ""), "verification must be off or empty (agent defaults)");
}

}  // namespace
}  // namespace kelto
