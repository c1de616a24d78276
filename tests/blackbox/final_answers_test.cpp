// How a turn ends through the real agent: an accepted completion report, a report repaired for
// its format, a claim the verifier sends back for correction, and a model that keeps promising
// work without doing it.
#include <algorithm>

#include <gtest/gtest.h>

#include "tool_agent.hpp"

namespace kelto::testing {
namespace {

class FinalAnswersTest : public ToolAgentTest {
 protected:
  static std::vector<std::string> offeredTools(const RecordedRequest& request) {
    std::vector<std::string> names;
    const Json body = request.json();
    if (body.contains("tools")) {
      for (const auto& t : body["tools"]) names.push_back(t.value("name", ""));
    }
    return names;
  }
  // The text of the request's last user message.
  static std::string lastUserText(const RecordedRequest& request) {
    const Json body = request.json();
    const Json& last = body["messages"].back();
    if (last["content"].is_string()) return last["content"].get<std::string>();
    std::string text;
    for (const auto& b : last["content"]) text += b.value("text", "");
    return text;
  }
};

TEST_F(FinalAnswersTest, AnAcceptedReportIsTheAnswerAndAFaultyOneIsRepaired) {
  script({calls({{"f", "finish_task", R"({"outcome":"completed","summary":"Done.","remaining_work":[]})"}})});
  const auto events = frames(chat("do it", "f1"));
  const auto done = ofType(events, "done");
  ASSERT_EQ(done.size(), 1U);
  EXPECT_EQ(done[0].value("status", ""), "completed");
  EXPECT_EQ(done[0].value("content", ""), "Done.");
  EXPECT_NE(agent->log().find("[task-finish] session=f1 outcome=completed response_bytes=0 summary_bytes=5 "
                              "final_bytes=5"),
            std::string::npos);
  ASSERT_FALSE(modelRequests().empty());
  const auto offered = offeredTools(modelRequests().front());
  EXPECT_NE(std::ranges::find(offered, "finish_task"), offered.end());
  const std::size_t before = modelRequests().size();

  script({calls({{"f", "finish_task", R"({"outcome":"completed","summary":"Done."})"}}),
          calls({{"g", "finish_task", R"({"outcome":"completed","summary":"Done.","remaining_work":[]})"}})});
  const auto repaired = frames(chat("do it", "f2"));
  const auto sent = modelRequests();
  ASSERT_EQ(sent.size(), before + 2);
  EXPECT_EQ(offeredTools(sent.back()), std::vector<std::string>{"finish_task"});
  const std::string body = sent.back().body;
  EXPECT_NE(body.find("[runtime completion format repair]"), std::string::npos);
  EXPECT_NE(body.find("remaining_work is required (received missing); use [] only when nothing requested "
                      "remains"),
            std::string::npos);
  EXPECT_EQ(ofType(repaired, "done").back().value("status", ""), "completed");
}

TEST_F(FinalAnswersTest, AnUnsupportedClaimGetsOneCorrectionPass) {
  sql("INSERT INTO session_meta(session_key,verification) VALUES('v1','')");
  script({answer("I deleted the temp files."), answer("The temp files are still there.")});
  const auto events = frames(chat("clean up", "v1"));
  EXPECT_EQ(ofType(events, "answer_revision").size(), 1U);
  bool told = false;
  for (const auto& e : ofType(events, "thinking")) {
    told |=
        e.value("content", "") == "[verifier] Correcting the answer using existing evidence; no new actions.";
  }
  EXPECT_TRUE(told);
  const auto sent = modelRequests();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(offeredTools(sent[1]), std::vector<std::string>{"finish_task"});
  EXPECT_NE(sent[1].body.find("[ACTION-FAIL] Your action claim is not supported by successful execution "
                              "evidence. Do not present it as completed."),
            std::string::npos);
  const auto done = ofType(events, "done");
  ASSERT_EQ(done.size(), 1U);
  EXPECT_EQ(done[0].value("content", ""), "The temp files are still there.");
  EXPECT_EQ(done[0].value("status", ""), "answer");
}

TEST_F(FinalAnswersTest, PromisedWorkIsContinuedTwiceThenTheTurnStops) {
  script({answer("I'll check the logs next.")});
  const auto events = frames(chat("check it", "p1"));
  int continued = 0;
  for (const auto& e : ofType(events, "thinking")) {
    continued +=
        e.value("content", "") == "[task-continuation] continuing the remaining authorized work" ? 1 : 0;
  }
  EXPECT_EQ(continued, 2);
  EXPECT_EQ(modelRequests().size(), 3U);
  EXPECT_NE(
      lastUserText(modelRequests().back()).find("[task continuation]\nYour last response ended the API turn"),
      std::string::npos);
  const auto done = ofType(events, "done");
  ASSERT_EQ(done.size(), 1U);
  EXPECT_EQ(done[0].value("status", ""), "interrupted");
  EXPECT_NE(done[0]
                .value("content", "")
                .find("The task remains incomplete: the model kept ending with pending "
                      "work or reached its execution budget. No further work is running."),
            std::string::npos);
}

TEST_F(FinalAnswersTest, AHeldCallEndsTheTurnNeedingInput) {
  sql("INSERT INTO session_meta(session_key,permission) VALUES('a1','ask')");
  script({calls({{"c1", "shell", R"({"command":"rm -rf build"})"}})});
  const auto done = ofType(frames(chat("clean", "a1")), "done");
  ASSERT_EQ(done.size(), 1U);
  EXPECT_EQ(done[0].value("status", ""), "needs_input");
  EXPECT_TRUE(done[0].value("content", "").starts_with("<<<ASK_USER\n{\"kind\":\"permission_approval\""));
}

}  // namespace
}  // namespace kelto::testing
