// Black-box: conversations name themselves (at turn start, from the first message when the model
// fails, after a restart by the backfill) and the helper model's follow-up suggestion after an
// answer, against the fake compatible server put on the Plimbo domain.
#include <csignal>

#include <gtest/gtest.h>

#include "blackbox/chat_agent.hpp"
#include "support/eventually.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTitleAsk = "Conversation so far:";
constexpr std::string_view kFollowupAsk = "Context data; the last messages entry";
constexpr std::string_view kAnswer = "Here is the plan for the move.";

ScriptedResponse whole(std::string text) { return openai::completionResponse({.content = std::move(text)}); }

class TitlesAgentTest : public WebUIAgentTest {
 protected:
  Json extraConfig() const override {
    return {{"openai_compat_key", "ck-test-key"}, {"disable_plimbo_suggestions", false}};
  }
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    return {{"KELTO_PLIMBO_DOMAIN", "127.0.0.1"}};
  }

  // Title, follow-up and turn requests each get their own answers. The turn's answer takes a
  // moment, so that the title lands while the turn runs. What was asked before is forgotten, so
  // counts are of this script's requests alone.
  void script(std::vector<ScriptedResponse> titles, std::vector<ScriptedResponse> followups,
              std::string turn = std::string(kAnswer)) {
    ScriptedResponse turnAnswer = openai::StreamBuilder("fake-1")
                                      .content({turn.substr(0, 4), turn.substr(4)})
                                      .finish("stop")
                                      .done()
                                      .response(400ms);
    fake->route("POST", std::string(openai::kChatPath),
                openai::chooseByRequest({{.lastUserHolds = std::string(kTitleAsk), .answer = sequence(titles)},
                                         {.lastUserHolds = std::string(kFollowupAsk), .answer = sequence(followups)}},
                                        sequence({turnAnswer})));
    fake->clearRequests();
  }

  std::vector<openai::ChatRequest> asked(std::string_view marker) {
    std::vector<openai::ChatRequest> out;
    for (const openai::ChatRequest& c : openai::chatRequests(*fake)) {
      if (c.lastUserText().find(marker) != std::string::npos) out.push_back(c);
    }
    return out;
  }

  std::string titleRow(const std::string& key) {
    return sql("SELECT title || '|' || COALESCE(title_src, 'NULL') FROM session_meta WHERE session_key='" + key +
               "'");
  }

  std::string followupRow(const std::string& key) {
    return sql("SELECT followup_status || '|' || followup_text FROM conversations WHERE session_key='" + key +
               "' AND role='assistant' ORDER BY id DESC LIMIT 1");
  }

  Json suggestion(const std::string& key) {
    auto r = uiRequest("GET", "/ui/api/followup-suggestion?session_key=" + key);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
    return Json::parse(r.body, nullptr, false);
  }

  void restart(bool kill) {
    if (kill) ::kill(agent->pid(), SIGKILL);
    agent.reset();
    startAgent();
    cookie.clear();
  }
};

TEST_F(TitlesAgentTest, TheFirstMessageNamesTheConversationWhileItsTurnRuns) {
  script({whole("Title: Move to the new office")}, {whole("Pack the kitchen")});
  const std::string key = "webui:mv1";
  const std::string body = chat("Please plan our move to the new office building", key);
  bool titled = false;
  for (const Json& f : frames(body)) {
    if (f.value("type", "") == "title") titled = f.value("content", "") == "Move to the new office";
  }
  EXPECT_TRUE(titled) << body;
  EXPECT_EQ(titleRow(key), "Move to the new office|1\n");
  EXPECT_TRUE(agent->waitForLog("[session-title] webui:mv1 → \"Move to the new office\" (model, at turn start)", 10s));

  // A name the user gives stays through later turns and a restart.
  auto renamed = uiRequest("POST", "/ui/api/sessions", R"({"action":"rename","key":"webui:mv1","title":"Our move"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  chat("And the parking permits, please take care of those", key);
  EXPECT_EQ(titleRow(key), "Our move|0\n");
  restart(false);
  chat("One more thing about the keys", key);
  EXPECT_EQ(titleRow(key), "Our move|0\n");

  // The main conversation of /chat is never named.
  chat("Please plan our move to the new office building", "agent:main:main");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM session_meta WHERE session_key='agent:main:main' AND COALESCE(title,'')<>''"),
            "0\n");
  EXPECT_EQ(asked(kTitleAsk).size(), 1u);
}

TEST_F(TitlesAgentTest, WithoutTheModelTheFirstMessageNamesItProvisionally) {
  script({openai::errorResponse(400, {.message = "title model missing"})}, {whole("x")});
  const std::string key = "webui:plan1";
  chat("Plan the move from the old office to the new building next month", key);
  ASSERT_TRUE(eventually([&] { return titleRow(key) == "Plan the move from the old office to the…|2\n"; }))
      << titleRow(key);
  EXPECT_TRUE(agent->waitForLog("model naming attempt 1 failed (", 5s));
  EXPECT_TRUE(agent->waitForLog("— using the message text", 5s));
  EXPECT_TRUE(agent->waitForLog("(provisional, after 1 user message(s))", 5s));

  // Two words: a model title at turn start, provisional; the second message makes it final.
  script({whole("Kitchen plans"), whole("Kitchen renovation budget")}, {whole("x")});
  const std::string two = "webui:two1";
  chat("kitchen plans", two);
  ASSERT_TRUE(eventually([&] { return titleRow(two) == "Kitchen plans|2\n"; })) << titleRow(two);
  chat("what would the renovation cost", two);
  EXPECT_TRUE(eventually([&] { return titleRow(two) == "Kitchen renovation budget|1\n"; })) << titleRow(two);
}

TEST_F(TitlesAgentTest, ConversationsLeftUntitledAreNamedAfterTheNextStart) {
  script({whole("Garden watering schedule")}, {whole("x")});
  agent.reset();
  sql("INSERT INTO conversations(session_key, role, content) VALUES "
      "('webui:old1', 'user', 'How often should the garden beds be watered in summer'), "
      "('webui:old1', 'assistant', 'Twice a week.')");
  startAgent();
  EXPECT_TRUE(agent->waitForLog("[session-title] backfill webui:old1 → \"Garden watering schedule\"", 60s))
      << agent->log();
  EXPECT_TRUE(agent->waitForLog("[session-title] backfill named 1 untitled conversation(s)", 10s));
  EXPECT_EQ(titleRow("webui:old1"), "Garden watering schedule|1\n");
}

TEST_F(TitlesAgentTest, AnAnswerGetsAFollowUpSuggestion) {
  script({whole("Moving plan")}, {whole("“Show me the moving checklist next”")});
  const std::string key = "webui:fu1";
  chat("Please plan our move to the new office building", key);
  const std::string answerID = sql("SELECT MAX(id) FROM conversations WHERE session_key='" + key + "'");
  ASSERT_TRUE(eventually([&] { return suggestion(key).value("status", "") == "ready"; })) << followupRow(key);
  const Json got = suggestion(key);
  EXPECT_EQ(got["enabled"], true);
  EXPECT_EQ(got["text"], "Show me the moving checklist next");
  EXPECT_EQ(std::to_string(got.value("message_id", 0)) + "\n", answerID);

  const auto helper = asked(kFollowupAsk);
  ASSERT_EQ(helper.size(), 1u);
  const Json& req = helper[0].body;
  EXPECT_EQ(req["model"], "kelto-helper");
  EXPECT_EQ(req["reasoning_effort"], "low");
  EXPECT_EQ(req["max_tokens"], 1024);
  EXPECT_EQ(req["stream"], false);
  ASSERT_EQ(req["messages"].size(), 2u);
  EXPECT_EQ(req["messages"][0]["content"].get<std::string>().size(), 1064u);
  const std::string context = req["messages"][1]["content"][0]["text"];
  ASSERT_TRUE(context.starts_with("Context data; the last messages entry is the final saved assistant answer:\n"));
  const Json doc = Json::parse(context.substr(75));
  EXPECT_EQ(doc["messages"].back(), (Json{{"role", "assistant"}, {"content", kAnswer}}));
  // The suggestion follows the conversation, so the user's message comes before the answer.
  ASSERT_EQ(doc["messages"].size(), 2u) << doc.dump();
  EXPECT_EQ(doc["messages"][0]["role"], "user");
  EXPECT_NE(doc["messages"][0].dump().find("Please plan our move to the new office building"), std::string::npos);
  EXPECT_EQ(helper[0].authorization, "Bearer ck-test-key");

  // Dismissing it from the page.
  auto dismissed = uiRequest("POST", "/ui/api/followup-suggestion",
                             dumpJSON(Json{{"session_key", key}, {"message_id", got["message_id"]}}));
  EXPECT_EQ(dismissed.status, 200) << dismissed.body;
  EXPECT_EQ(followupRow(key), "dismissed|\n");
}

TEST_F(TitlesAgentTest, SuggestionsThatCannotBeShownOrFinished) {
  // Too long: 161 characters.
  script({whole("Long one")}, {whole(std::string(161, 's'))});
  chat("Please plan our move to the new office building", "webui:long1");
  EXPECT_TRUE(eventually([&] { return followupRow("webui:long1") == "unavailable|\n"; })) << followupRow("webui:long1");

  // A second turn cancels the first answer's job that still waits for the helper.
  ScriptedResponse held;
  held.holdHead = true;
  script({whole("Two turns")}, {held, whole("Book the van")});
  const std::string key = "webui:wait1";
  chat("Please plan our move to the new office building", key);
  ASSERT_TRUE(eventually([&] { return asked(kFollowupAsk).size() == 1; }));
  const std::string first = sql("SELECT MAX(id) FROM conversations WHERE session_key='" + key + "'");
  chat("Also book a moving van for Friday", key);
  EXPECT_TRUE(eventually([&] {
    return sql("SELECT followup_status FROM conversations WHERE id=" + first) == "unavailable\n";
  }));
  EXPECT_TRUE(eventually([&] { return followupRow(key) == "ready|Book the van\n"; })) << followupRow(key);

  // An agent killed while a job waits reads the row unavailable after its next start.
  script({whole("Killed")}, {held});
  chat("Please plan our move to the new office building", "webui:kill1");
  ASSERT_TRUE(eventually([&] { return followupRow("webui:kill1") == "pending|\n"; }));
  restart(true);
  EXPECT_EQ(followupRow("webui:kill1"), "unavailable|\n");
}

}  // namespace
}  // namespace kelto::testing
