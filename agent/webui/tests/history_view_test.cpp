// The history view: flattening, display records, tool outcomes and their audit fallback, the
// question dismissal.
#include "webui/history_view.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/recording_writer.hpp"
#include "turns/live_turn.hpp"
#include "webui/tests/history_db_fixture.hpp"

namespace kelto {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::makeRequest;
using testing::RecordingWriter;
using Json = nlohmann::json;
using namespace std::string_literals;

TEST(UIFlattenTest, ContentToDisplayText) {
  struct Case {
    std::string content;
    std::string text;
    std::vector<std::string> tools;
    bool ok;
  };
  const Case cases[] = {
      {"plain words", "plain words", {}, true},
      {"", "", {}, false},
      {"  ", "  ", {}, true},
      {"[]", "", {}, false},
      {"[not json", "[not json", {}, true},
      {R"([{"type":"text","text":"a"},{"type":"text","text":"b"},{"type":"tool_use","id":"t","name":"shell","input":{}}])",
       "a\nb",
       {"shell"},
       true},
      {R"([{"type":"tool_result","tool_use_id":"t","content":"out"}])", "", {}, false},
      {R"([{"type":"tool_use","id":"t","name":"grep","input":{}}])", "", {"grep"}, true},
      {R"([{"type":"text","text":""},{"type":"text","text":"x"}])", "\nx", {}, true},
      // A block of the wrong shape makes the whole list unreadable: shown raw.
      {R"([{"type":"text","text":5}])", R"([{"type":"text","text":5}])", {}, true},
      {R"( [{"type":"thinking","text":"hm"}])", "", {}, false},
  };
  for (const auto& c : cases) {
    auto got = uiFlatten(c.content);
    EXPECT_EQ(got.text, c.text) << c.content;
    EXPECT_EQ(got.tools, c.tools) << c.content;
    EXPECT_EQ(got.ok, c.ok) << c.content;
  }
}

TEST(UIMessageJSONTest, OmitsEmptyFieldsAndReadsBack) {
  UIMessage bare;
  bare.id = 7;
  EXPECT_EQ(dumpJSON(uiMessageJSON(bare)), R"({"id":7,"role":"","text":"","created_at":""})");

  UIMessage full;
  full.questionDismissed = true;
  full.activity = TurnActivity{.id = "3", .blocks = {{.kind = "text", .text = "hi"}}, .state = "finished"};
  full.kind = "goal_user";
  full.sessionMessage = nlohmann::ordered_json{{"sender", "a"}};
  full.templateStart = TemplateStartEvent{9, "T", "2026-01-01T00:00:00Z"};
  full.toolResults = {{"shell", "succeeded"}};
  full.id = 9;
  full.role = "assistant";
  full.text = "t";
  full.tools = {"shell"};
  full.createdAt = "2026-01-01T00:00:00Z";
  full.images = {"/ui/api/image?id=9&index=0"};
  full.image = full.images[0];
  const auto j = uiMessageJSON(full);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys,
              ElementsAre("question_dismissed", "activity", "kind", "session_message", "template",
                          "tool_results", "id", "role", "text", "tools", "created_at", "images", "image"));
  auto back = uiMessageFromJSON(Json::parse(dumpJSON(j)));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(dumpJSON(uiMessageJSON(*back)), dumpJSON(j));

  for (const char* bad : {R"("text")", R"({"id":"7"})", R"({"tools":"x"})", R"({"tool_results":{}})",
                          R"({"template":[]})", R"({"activity":5})"}) {
    EXPECT_FALSE(uiMessageFromJSON(Json::parse(bad))) << bad;
  }
}

class HistoryViewTest : public testing::HistoryDBTest {
 protected:
  Json history(const std::string& session) {
    RecordingWriter w;
    http::Request r = makeRequest("GET", "/ui/api/history");
    r.rawQuery = "session=" + session;
    uiHandleHistory(w, r);
    EXPECT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(w.headers().get("Cache-Control"), "no-store");
    return Json::parse(w.body(), nullptr, false);
  }

  std::vector<std::string> outcomes(const std::string& session, std::int64_t id, const std::string& created) {
    auto got = historyToolOutcomes(Context::background(), session, id, created);
    EXPECT_TRUE(got) << got.error().text();
    std::vector<std::string> out;
    for (const auto& o : got.value_or(std::vector<UIToolOutcome>{})) out.push_back(o.tool + ":" + o.status);
    return out;
  }

  std::pair<int, std::string> dismiss(const std::string& body, const std::string& origin = "") {
    RecordingWriter w;
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    if (!origin.empty()) headers.emplace_back("Origin", origin);
    http::Request r = makeRequest("POST", "/ui/api/question-dismiss", body, headers);
    r.host = "agent.local";
    uiHandleQuestionDismiss(w, r);
    return {w.status(), w.body()};
  }
};

TEST_F(HistoryViewTest, RecordsByKind) {
  const std::string running =
      R"({"id":"1","blocks":[{"kind":"tools","calls":[{"id":"c","tool":"shell","status":"pending"}]}],"state":"running"})";
  const auto summaryOther = row("s", "system", "some older summary", "context_summary");
  const auto summaryOwn = row("s", "system",
                              "[CONVERSATION SUMMARY] Context compacted. Earlier messages are "
                              "retained in the history archive.\nDetails",
                              "context_summary");
  const auto tmpl = row("s", "user", "Release checklist", "template_start");
  row("s", "user", R"([{"type":"tool_result","tool_use_id":"t","content":"out"}])");
  const auto carrierImage =
      row("s", "user", R"([{"type":"tool_result","tool_use_id":"t","content":"out"}])", "", "a.png");
  row("s", "user", "[]");
  const auto goal = row("s", "user", "goal text", "goal_user");
  const auto otherKind = row("s", "user", "plain", "something_else");
  const auto cut = row("s", "user", std::string("caf\xC3", 4) + std::string("\0x", 2));
  const auto answer = row("s", "assistant", "done", "", "", running);
  const auto broken = row("s", "assistant", "later", "", "", "{not json", "");

  const Json h = history("s");
  EXPECT_EQ(h["session"], "s");
  const Json& m = h["messages"];
  ASSERT_EQ(m.size(), 9u) << h.dump();
  EXPECT_EQ(m[0], (Json{{"id", summaryOther},
                        {"kind", "context_summary"},
                        {"role", ""},
                        {"text",
                         "[CONVERSATION SUMMARY] Context compacted. Earlier messages are retained in the "
                         "history archive."},
                        {"created_at", "2026-03-01T10:00:00Z"}}));
  EXPECT_EQ(m[1]["id"], summaryOwn);
  EXPECT_THAT(m[1]["text"].get<std::string>(), ::testing::EndsWith("archive.\nDetails"));
  EXPECT_EQ(m[2]["template"],
            (Json{{"id", tmpl}, {"name", "Release checklist"}, {"created_at", "2026-03-01T10:00:00Z"}}));
  EXPECT_EQ(m[2]["role"], "");
  EXPECT_EQ(m[3]["id"], carrierImage);
  EXPECT_EQ(m[3]["image"], "/ui/api/image?id=" + std::to_string(carrierImage) + "&index=0");
  EXPECT_EQ(m[4]["id"], goal);
  EXPECT_EQ(m[4]["kind"], "goal_user");
  EXPECT_EQ(m[5]["id"], otherKind);
  EXPECT_FALSE(m[5].contains("kind"));
  EXPECT_EQ(m[6]["id"], cut);
  EXPECT_EQ(m[6]["text"], std::string("caf\xEF\xBF\xBD", 6) + std::string("\0x", 2));
  EXPECT_EQ(m[7]["id"], answer);
  EXPECT_EQ(m[7]["activity"]["state"], "interrupted");
  EXPECT_EQ(m[7]["activity"]["blocks"][0]["calls"][0]["status"], "unknown");
  // An undecodable activity is left out; the row itself stays.
  EXPECT_EQ(m[8], (Json{{"id", broken}, {"role", "assistant"}, {"text", "later"}, {"created_at", ""}}));
  for (const char* list : {"secret_requests", "secret_deliveries", "tool_round_requests", "user_requests"})
    EXPECT_EQ(h[list], Json::array()) << list;
}

TEST_F(HistoryViewTest, BadRowsNeverFailTheView) {
  const auto big = row("s", "user", "[" + std::string(1 << 20, 'x'));
  const auto unreadable = row("s", "assistant", "fine text");
  exec("UPDATE conversations SET question_dismissed='not a number' WHERE id=?", dbArgs(unreadable));
  const auto after = row("s", "assistant", std::string("\xFF\xFE", 2), "", "", "\x01{");
  const Json m = history("s")["messages"];
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0]["id"], big);
  EXPECT_EQ(m[0]["text"].get<std::string>().size(), (1u << 20) + 1);
  EXPECT_EQ(m[1]["id"], after);
  EXPECT_EQ(m[1]["text"], "\xEF\xBF\xBD\xEF\xBF\xBD");  // one per invalid byte
  EXPECT_FALSE(m[1].contains("activity"));
}

TEST_F(HistoryViewTest, AnswerRecordsReadTheSameWithTheirFinalTextInTheContent) {
  const std::string record =
      R"({"id":"1","blocks":[{"kind":"tools","calls":[{"id":"1","tool":"t","status":"succeeded"}]}],"state":"finished","placement":"answer",)";
  const std::string answer = "Line one.\n\"Two\".";
  row("s", "user", "q");
  row("s", "assistant", answer, "", "", record + R"("final_text":"Line one.\n\"Two\"."})");
  row("s", "assistant", answer, "", "", record + R"("final_text_in_content":true})");
  const Json m = history("s")["messages"];
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[2]["activity"], m[1]["activity"]);
  EXPECT_EQ(m[2]["activity"]["final_text"], answer);
  EXPECT_FALSE(m[2]["activity"].contains("final_text_in_content"));
}

TEST_F(HistoryViewTest, RunningRecordReadsSavedWhileTheTurnRuns) {
  row("live", "user", "go", "", "",
      R"({"id":"1","blocks":[{"kind":"text","text":"so far"}],"state":"running"})");
  auto reg = registerTurn("live", RefuseRunning::kNo);
  ASSERT_TRUE(reg) << reg.error().text();
  EXPECT_EQ(history("live")["messages"][0]["activity"]["state"], "saved");
  reg->turn->finish();
  forgetLiveTurn("live");
  EXPECT_EQ(history("live")["messages"][0]["activity"]["state"], "interrupted");
}

TEST_F(HistoryViewTest, ToolOutcomesFromStepsSinceThePreviousAnswer) {
  const auto u1 = row("s", "user", "first");
  step(u1, "file_read", "succeeded");
  const auto a1 = row("s", "assistant", "one");
  step(a1, "on_the_answer", "succeeded");  // in no answer's span
  const auto u2 = row("s", "user", "second");
  step(u2, "shell", "failed");
  const auto carrier = row("s", "user", R"([{"type":"tool_result","tool_use_id":"t","content":"x"}])");
  step(carrier, "grep", "pending");
  const auto a2 = row("s", "assistant", "two");
  step(row("other", "user", "elsewhere"), "web_fetch", "succeeded");

  EXPECT_THAT(outcomes("s", a1, ""), ElementsAre("file_read:succeeded"));
  EXPECT_THAT(outcomes("s", a2, ""), ElementsAre("shell:failed", "grep:unknown"));
  const Json m = history("s")["messages"];
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[1]["tool_results"], Json::parse(R"([{"tool":"file_read","status":"succeeded"}])"));
  EXPECT_EQ(m[3]["tool_results"].size(), 2u);
  EXPECT_FALSE(m[0].contains("tool_results"));
}

TEST_F(HistoryViewTest, AuditFallbackNeedsExactlyOneTurnInTheWindow) {
  row("s", "user", "ask", "", "", "", "2026-03-01 10:00:00");
  const auto answer = row("s", "assistant", "answer", "", "", "", "2026-03-01 10:05:00");
  audit("s", "old", "shell", "succeeded", "2026-03-01 09:59:59");
  audit("s", "t1", "shell", "succeeded", "2026-03-01T10:00:00Z");  // the same instant, other spelling
  audit("s", "t1", "grep", "pending", "2026-03-01 10:05:00");
  audit("s", "late", "shell", "succeeded", "2026-03-01 10:05:01");
  audit("other", "t9", "shell", "succeeded", "2026-03-01 10:01:00");
  EXPECT_THAT(outcomes("s", answer, "2026-03-01 10:05:00"), ElementsAre("shell:succeeded", "grep:unknown"));
  EXPECT_EQ(history("s")["messages"][1]["tool_results"],
            Json::parse(R"([{"tool":"shell","status":"succeeded"},{"tool":"grep","status":"unknown"}])"));

  audit("s", "t2", "file_read", "succeeded", "2026-03-01 10:03:00");
  EXPECT_THAT(outcomes("s", answer, "2026-03-01 10:05:00"), IsEmpty());

  // Without a user row before the answer there is no window.
  const auto lone = row("solo", "assistant", "hi", "", "", "", "2026-03-01 10:05:00");
  audit("solo", "t1", "shell", "succeeded", "2026-03-01 10:01:00");
  EXPECT_THAT(outcomes("solo", lone, "2026-03-01 10:05:00"), IsEmpty());
}

TEST_F(HistoryViewTest, QuestionDismissal) {
  const std::string block =
      "Pick one\n<<<ASK_USER\n{\"questions\":[{\"question\":\"Which?\",\"options\":[{\"label\":\"A\"}]}]}\n"
      "ASK_USER>>>";
  const auto asked = row("s", "assistant", block);
  const auto plain = row("s", "assistant", "no question here");
  const auto user = row("s", "user", block);
  const auto noOptions =
      row("s", "assistant",
          "<<<ASK_USER\n{\"questions\":[{\"question\":\"Which?\",\"options\":[]}]}\nASK_USER>>>");
  const auto body = [](const std::string& key, std::int64_t id) {
    return dumpJSON(Json{{"session_key", key}, {"message_id", id}});
  };

  const std::string ok = R"({"dismissed":true,"message_id":)" + std::to_string(asked) + "}\n";
  EXPECT_EQ(dismiss(body("s", asked)), std::make_pair(200, ok));
  EXPECT_EQ(dismiss(body("s", asked)), std::make_pair(200, ok));  // twice is fine
  EXPECT_EQ(history("s")["messages"][0]["question_dismissed"], true);
  EXPECT_FALSE(history("s")["messages"][1].contains("question_dismissed"));

  const std::string notFound = "{\"error\":\"Question not found in this conversation\"}\n";
  EXPECT_EQ(dismiss(body("s", user)), std::make_pair(404, notFound));
  EXPECT_EQ(dismiss(body("elsewhere", asked)), std::make_pair(404, notFound));
  EXPECT_EQ(dismiss(body("s", 999999)), std::make_pair(404, notFound));
  const std::string noQuestion = "{\"error\":\"This message does not contain a question\"}\n";
  EXPECT_EQ(dismiss(body("s", plain)), std::make_pair(409, noQuestion));
  EXPECT_EQ(dismiss(body("s", noOptions)), std::make_pair(409, noQuestion));

  const std::string required = "{\"error\":\"A conversation and saved question message are required\"}\n";
  for (const std::string& bad :
       {std::string("not json"), std::string("[]"), body("", asked), body("s", 0), body("s", -4),
        R"({"session_key":"s","message_id":"1"})"s, R"({"session_key":"s","message_id":1.5})"s,
        R"({"session_key":"s","message_id":99999999999999999999})"s, R"({"session_key":"s"})"s,
        std::string(5000, ' ') + body("s", asked)}) {
    EXPECT_EQ(dismiss(bad), std::make_pair(400, required)) << bad.substr(0, 80);
  }
  EXPECT_EQ(dismiss(body("s", asked), "http://evil.example").first, 403);
}

}  // namespace
}  // namespace kelto
