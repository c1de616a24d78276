// Follow-up suggestions: the schema step, the job against the fake helper service, the
// conditions that start none, the replacement of a waiting job, the cleaning and the route.
#include "voice/followup_suggestions.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/config.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/openai_dialect.hpp"
#include "models/plimbo_session.hpp"
#include "projects/project_schema.hpp"
#include "session/session_prefs.hpp"
#include "session/session_schema.hpp"
#include "support/eventually.hpp"
#include "support/recording_writer.hpp"
#include "support/scoped_env.hpp"
#include "voice/helper_client.hpp"
#include "voice/voice_schema.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using testing::FakeModelServer;
using testing::RecordingWriter;
using testing::ScriptedResponse;
namespace openai = testing::openai;

// The text that answered() stores and start() hands to the job, unless a test overrides one of
// them. The two must agree for a job to start: the "not the newest row" case passes a different
// text and its row stays untouched.
constexpr std::string_view kAnswer = "Here is the moving plan.";

// Wraps one sentence in a complete service response, so a test spells out only the text that the
// job has to clean and store.
ScriptedResponse suggestion(std::string text) { return openai::completionResponse({.content = std::move(text)}); }

// Runs the real job against a fake service and a fresh database. A test stores a row with
// answered(), calls start(), and then polls that row, because the job finishes on its own thread.
class FollowupTest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    // The fake's address counts as Plimbo only while it matches this domain. The "not Plimbo" case
    // changes nothing but this variable, and then no job starts.
    env_.set("KELTO_PLIMBO_DOMAIN", "127.0.0.1");
    auto made = FakeModelServer::create();
    ASSERT_TRUE(made) << made.error().text();
    fake_ = std::move(*made);
    // The fake has to exist by now, because the endpoint is built from its base URL.
    configure([&](Config& c) {
      c.provider = "openai_compat";
      c.openaiCompatURL = fake_->baseURL() + "/v1";
      c.openaiCompatKey = "helper-key";
      c.anthropicModel = "fake-model";
      c.disablePlimboSuggestions = false;
    });
    openDB();
    prepareBaseTables();
    ensureSessionPrefsColumns(*agentDB());
    ASSERT_TRUE(ensureSessionTemplates(*agentDB()));
    ASSERT_TRUE(ensurePlimboSessionSchema(*agentDB()));
    // row() reads the followup_status and followup_text columns, so this step must have run before
    // a test looks at a row. It can run again on the same database, which
    // PendingRowsOfAnEarlierRunBecomeUnavailable relies on.
    ASSERT_TRUE(ensureFollowupSuggestions(*agentDB()));
    // NoJobStarts saves a preference for webui:b. A value still cached from one test would not
    // match the fresh database of the next.
    resetSessionPrefsCacheForTesting();
  }

  void TearDown() override {
    // Runs for keys with no job too, since a test starts jobs for only some of them.
    for (const char* key : {"webui:a", "webui:b", "subagent:x"}) cancelFollowupSuggestion(key);
    // Jobs end on their own threads; the database goes only once they have let go of it.
    EXPECT_TRUE(testing::eventually([] { return !currentFollowupJob("webui:a") && !currentFollowupJob("webui:b"); }));
    // The fake goes after the wait above, so no job loses its server in the middle of a request.
    fake_.reset();
    AgentDBTest::TearDown();
  }

  // Edits a copy of the current configuration and publishes it, so fields the edit leaves alone
  // keep their values. Changes add up from call to call, which is why NoJobStarts sets its
  // switches back after each case.
  void configure(const std::function<void(Config&)>& edit) {
    Config c = *config();
    edit(c);
    publishConfig(c);
  }

  // Returns the new row's id, or 0 if the insert failed, with the failure already recorded. The
  // insert names no follow-up columns, so a new row reads as "|" through row().
  std::int64_t add(const std::string& key, const std::string& role, const std::string& content) {
    auto r = agentDB()->exec(Context::background(), "INSERT INTO conversations(session_key, role, content) VALUES(?,?,?)",
                             dbArgs(key, role, content));
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->lastInsertID : 0;
  }

  // The row's status and text.
  std::string row(std::int64_t id) {
    // rows() joins the columns with a bar: a finished row reads "ready|Next step" and one without
    // an attempt reads "|". An id that matches no row gives an empty string instead.
    auto got = rows("SELECT followup_status, followup_text FROM conversations WHERE id=?", dbArgs(id));
    return got.empty() ? "" : got.front();
  }

  // A conversation with one user message and its answer; the answer's row.
  std::int64_t answered(const std::string& key, std::string answer = std::string(kAnswer)) {
    // The question goes in first so that the answer is the newest row, the one a job is started
    // for.
    add(key, "user", "Please plan our move");
    return add(key, "assistant", answer);
  }

  // The turn's last message is "draft", not the stored answer, so a test can tell which of the two
  // reached the service.
  void start(const std::string& key, const std::string& answer = std::string(kAnswer),
             const std::string& outcome = "answer") {
    startFollowupSuggestion(key, "agent rules",
                            {Message{0, "user", std::string("Please plan our move")}, Message{0, "assistant", std::string("draft")}},
                            answer, outcome);
  }

  // Compares status and text together, so waiting for "unavailable|" also proves that no text was
  // stored.
  bool settles(std::int64_t id, const std::string& want) {
    return testing::eventually([&] { return row(id) == want; });
  }

  // Calls the handler directly, with no server in between. The query is passed raw, so webui:a has
  // to be written as webui%3Aa. The JSON content type is the default because a POST with
  // text/plain is refused.
  std::pair<int, std::string> route(const std::string& method, const std::string& body, const std::string& query = "",
                                    std::vector<std::pair<std::string, std::string>> headers = {
                                        {"Content-Type", "application/json"}}) {
    RecordingWriter w;
    http::Request r = testing::makeRequest(method, "/ui/api/followup-suggestion", body, headers);
    r.rawQuery = query;
    // The foreign Origin used in RouteReadsAndDismisses is refused because it names a different
    // host from this one.
    r.host = "agent.local";
    uiHandleFollowupSuggestion(w, r);
    // Checked here so that error answers are covered as well as successful ones.
    EXPECT_EQ(w.headers().get("Cache-Control"), "no-store") << method << " " << body;
    return {w.status(), w.body()};
  }

  testing::ScopedEnv env_;
  std::unique_ptr<FakeModelServer> fake_;
};

TEST_F(FollowupTest, AnAnswerGetsItsSuggestion) {
  // The reply comes in curly quotes and the stored text has none, so this also covers the cleaning
  // on the job's path.
  fake_->route("POST", "/v1/chat/completions", {suggestion("“Show me the moving checklist next”")});
  const std::int64_t id = answered("webui:a");
  start("webui:a");
  ASSERT_TRUE(settles(id, "ready|Show me the moving checklist next")) << row(id);

  const auto sent = openai::chatRequests(*fake_);
  ASSERT_EQ(sent.size(), 1u);
  const json& body = sent[0].body;
  EXPECT_EQ(body["model"], "kelto-helper");
  EXPECT_EQ(body["max_tokens"], 1024);
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["messages"][0]["content"], kFollowupInstruction);
  // Pins the length, so an edit that makes the instruction longer or shorter fails here.
  EXPECT_EQ(kFollowupInstruction.size(), 1064u);
  const std::string context = body["messages"][1]["content"][0]["text"];
  ASSERT_TRUE(context.starts_with(kHelperContextPrefix));
  // The context part is a fixed prefix followed directly by a JSON document, so the prefix has to
  // be cut off before parsing.
  const json doc = json::parse(context.substr(kHelperContextPrefix.size()));
  // The turn's last assistant message gives way to the stored answer.
  ASSERT_EQ(doc["messages"].size(), 2u);
  EXPECT_EQ(doc["messages"][1], (json{{"role", "assistant"}, {"content", kAnswer}}));
  EXPECT_EQ(doc["agent_context"], "agent rules");
  EXPECT_EQ(sent[0].authorization, "Bearer helper-key");
  EXPECT_EQ(fake_->requests()[0].header("X-Plimbo-Meta-Workflow"), "followup-suggestion");

  // One attempt per row in its life.
  start("webui:a");
  EXPECT_EQ(row(id), "ready|Show me the moving checklist next");
}

TEST_F(FollowupTest, AnswersThatAreNotShownLeaveTheRowUnavailable) {
  // One reply for each reason to show nothing: 161 characters is one over the limit, then come a
  // line break, a backtick, a leading slash and an empty text.
  const std::string cases[] = {std::string(161, 's'), "line one\nline two", "run `ls`", "/clear", ""};
  for (const std::string& answer : cases) {
    fake_->route("POST", "/v1/chat/completions", {suggestion(answer)});
    // Every round needs a new row, because a row that has had its attempt does not get another.
    const std::int64_t id = answered("webui:a");
    start("webui:a");
    EXPECT_TRUE(settles(id, "unavailable|")) << answer << ": " << row(id);
  }
  fake_->route("POST", "/v1/chat/completions", {openai::errorResponse(500, {.message = "down"})});
  const std::int64_t failed = answered("webui:a");
  start("webui:a");
  EXPECT_TRUE(settles(failed, "unavailable|"));
  // Polls because the log line may come after the row's status, which settles() has already seen.
  EXPECT_TRUE(testing::eventually([&] { return !logsContaining("[followup-suggestion] message=").empty(); }));
}

TEST_F(FollowupTest, NoJobStarts) {
  fake_->route("POST", "/v1/chat/completions", {suggestion("never")});
  // The defaults describe a call that would start a job, and each case changes one condition. The
  // before step runs after the row is stored and just ahead of start().
  struct Case {
    std::string name;
    std::string key;
    std::string answer = std::string(kAnswer);
    std::string outcome = "answer";
    std::function<void()> before = [] {};
  };
  const std::vector<Case> cases = {
      {.name = "subagent", .key = "subagent:x"},
      {.name = "failed turn", .key = "webui:a", .outcome = "failed"},
      {.name = "not the newest row", .key = "webui:a", .answer = "an older text"},
      {.name = "demo", .key = "webui:a", .before = [this] { configure([](Config& c) { c.demo = true; }); }},
      {.name = "global switch", .key = "webui:a",
       .before = [this] { configure([](Config& c) { c.disablePlimboSuggestions = true; }); }},
      {.name = "not Plimbo", .key = "webui:a",
       .before = [this] { env_.set("KELTO_PLIMBO_DOMAIN", "plimbo.test"); }},
      {.name = "conversation off", .key = "webui:b",
       .before =
           [] {
             // The preference is saved in the database and not undone below, so this case has a
             // key of its own.
             SessionPrefsChange off;
             off.followupSuggestions = false;
             auto saved = setSessionPrefsWithOptions("webui:b", off);
             // ASSERT_TRUE inside a lambda returns from the lambda only, so the test would go on
             // after a failed save.
             ASSERT_TRUE(saved) << saved.error().text();
           }},
  };
  for (const Case& c : cases) {
    const std::int64_t id = answered(c.key);
    c.before();
    start(c.key, c.answer, c.outcome);
    EXPECT_EQ(row(id), "|") << c.name;
    // Puts back what the before steps may have changed. Otherwise a later case could pass because
    // of an earlier case's switch.
    configure([](Config& cfg) {
      cfg.demo = false;
      cfg.disablePlimboSuggestions = false;
    });
    env_.set("KELTO_PLIMBO_DOMAIN", "127.0.0.1");
  }
  EXPECT_EQ(fake_->requestCount(), 0u);
}

TEST_F(FollowupTest, ANewTurnCancelsTheWaitingJob) {
  ScriptedResponse held;
  // The fake holds back the start of its first response, which keeps the first job waiting until
  // it is cancelled. The second scripted response is for the second job.
  held.holdHead = true;
  fake_->route("POST", "/v1/chat/completions", {held, suggestion("Pack the kitchen next")});
  const std::int64_t first = answered("webui:a");
  start("webui:a");
  // The first request must have arrived before the cancel. If the job were cancelled before
  // sending, the held response would be left for the second job.
  ASSERT_TRUE(fake_->waitForRequests(1, std::chrono::seconds(10)));
  EXPECT_EQ(row(first), "pending|");
  // What a new turn does at its start.
  cancelFollowupSuggestion("webui:a");
  ASSERT_TRUE(settles(first, "unavailable|"));
  const std::int64_t second = answered("webui:a");
  start("webui:a");
  EXPECT_TRUE(settles(second, "ready|Pack the kitchen next"));
  // A cancelled job logs nothing.
  EXPECT_TRUE(logsContaining("[followup-suggestion]").empty());
}

TEST_F(FollowupTest, PendingRowsOfAnEarlierRunBecomeUnavailable) {
  const std::int64_t id = answered("webui:a");
  // Sets by hand the state that a process leaves behind when it ends with a job still waiting.
  exec("UPDATE conversations SET followup_status='pending' WHERE id=?", dbArgs(id));
  ASSERT_TRUE(ensureFollowupSuggestions(*agentDB()));
  EXPECT_EQ(row(id), "unavailable|");
}

TEST(CleanFollowup, Rules) {
  // Quotes and outer spaces go before the length is counted: 160 letters plus a quote are 161
  // characters, yet all 160 letters are kept. Repeated quotes are stripped too, and a lone
  // carriage return counts as a line break. An empty result means there is nothing to show.
  const std::pair<std::string, std::string> cases[] = {
      {"  \"Show me more\"  ", "Show me more"},
      {"“”“Nested quotes”", "Nested quotes"},
      {std::string(160, 'a'), std::string(160, 'a')},
      {std::string(161, 'a'), ""},
      {std::string(160, 'a') + "\"", std::string(160, 'a')},
      {"two\rlines", ""},
      {"a `tick`", ""},
      {"/slash", ""},
      {"   ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanFollowup("webui:a", in), want) << in;
  // 160 Hebrew letters are 160 characters, not 320 bytes.
  std::string hebrew;
  for (int i = 0; i < 160; ++i) hebrew += "ש";
  EXPECT_EQ(cleanFollowup("webui:a", hebrew), hebrew);
}

TEST_F(FollowupTest, RouteReadsAndDismisses) {
  const std::int64_t id = answered("webui:a");
  auto [status, body] = route("GET", "", "session_key=webui%3Aa");
  EXPECT_EQ(status, 200);
  // The whole document is compared, so this also proves that message_id and text are absent while
  // there is no suggestion.
  EXPECT_EQ(json::parse(body), json::parse(R"({"enabled":true,"status":"none","available":true,"global_enabled":true,
    "project_enabled":true,"session_enabled":true})"));

  exec("UPDATE conversations SET followup_status='ready', followup_text='Next step' WHERE id=?", dbArgs(id));
  std::tie(status, body) = route("GET", "", "session_key=webui%3Aa");
  const json ready = json::parse(body);
  EXPECT_EQ(ready["status"], "ready");
  EXPECT_EQ(ready["message_id"], id);
  EXPECT_EQ(ready["text"], "Next step");

  const std::string dismiss = json{{"session_key", "webui:a"}, {"message_id", id}}.dump();
  std::tie(status, body) = route("POST", dismiss);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "{\"ok\":true}\n");
  // Dismissing clears the text as well as changing the status.
  EXPECT_EQ(row(id), "dismissed|");
  // A second dismissal changes nothing and still answers ok.
  EXPECT_EQ(route("POST", dismiss).first, 200);

  // A message id has to be a positive JSON number: 0, -3, the string "7" and a missing id are all
  // refused. Every bad body gets the same answer.
  const std::string bad[] = {"not json",
                             std::string(4097, ' '),
                             R"({"session_key":"","message_id":1})",
                             R"({"session_key":"webui:a","message_id":0})",
                             R"({"session_key":"webui:a","message_id":-3})",
                             R"({"session_key":"webui:a","message_id":"7"})",
                             R"({"session_key":"webui:a"})"};
  for (const std::string& b : bad) {
    std::tie(status, body) = route("POST", b);
    EXPECT_EQ(status, 400) << b;
    EXPECT_EQ(body, "{\"error\":\"invalid suggestion\"}\n") << b;
  }
  std::tie(status, body) = route("DELETE", "");
  EXPECT_EQ(status, 405);
  EXPECT_EQ(body, "{\"error\":\"method not allowed\"}\n");
  // Another origin cannot dismiss with the sign-in cookie.
  exec("UPDATE conversations SET followup_status='ready', followup_text='Again' WHERE id=?", dbArgs(id));
  std::tie(status, body) =
      route("POST", dismiss, "", {{"Content-Type", "application/json"}, {"Origin", "https://evil.example"}});
  EXPECT_EQ(status, 403);
  EXPECT_EQ(row(id), "ready|Again");
  // Browsers can send text/plain to another origin without a preflight request, so this content
  // type is refused even with no Origin header.
  EXPECT_EQ(route("POST", dismiss, "", {{"Content-Type", "text/plain"}}).first, 403);

  // With the global switch off the route says why.
  configure([](Config& c) { c.disablePlimboSuggestions = true; });
  std::tie(status, body) = route("GET", "", "session_key=webui%3Aa");
  const json off = json::parse(body);
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["global_enabled"], false);
  // The row still holds "ready|Again" at this point, but the route reports none and leaves out its
  // id while the switch is off.
  EXPECT_EQ(off["status"], "none");
  EXPECT_FALSE(off.contains("message_id"));
}

}  // namespace
}  // namespace kelto
