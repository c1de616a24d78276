// Holding a coding CLI's tool call: one held action per turn, the run stopped, one question "done".
#include "turns/cli_approval.hpp"

#include <gtest/gtest.h>

#include "core/request_context.hpp"
#include "turns/cli_chat.hpp"
#include "turns/tests/history_fixture.hpp"
#include "turns/turn_event.hpp"

namespace kelto {
namespace {

// Follows a held CLI tool call from the hold to the end of its turn. holdCLIAction records a
// blocked step under the conversation's user row and cancels the scope's context; the scope's emit
// then filters what the engine still sends, and finish makes sure the permission question goes out
// once. So a test stores the user row first, then holds, emits and finishes. events_ collects what
// the scope lets through, not what was emitted into it.
class CLIApprovalTest : public testing::HistoryDBTest {
 protected:
  void SetUp() override {
    HistoryDBTest::SetUp();
    scope_ = withCLIApprovalTurn(withCLIChatPresentation(bg_, nullptr), key_,
                                 [this](SSEEvent ev) { events_.push_back(ev); });
  }
  // Carries both the approval turn, from the scope, and the session key. As it derives from the
  // scope's context, it ends with it.
  Context runCtx() const { return withSessionKeyValue(scope_.ctx, key_); }
  // Joins type and status, as in "done:needs_input"; an event without a status gives its type
  // alone.
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const SSEEvent& ev : events_) out.push_back(ev.type + (ev.status.empty() ? "" : ":" + ev.status));
    return out;
  }

  std::string key_ = "webui:cli-approval";
  // The recorded step's input is parsed from rawArgs, while target is the readable form, so both
  // must name the same command.
  OutOfBoxAction rm_{.tool = "shell",
                     .verb = "Run shell command",
                     .target = "rm -rf x",
                     .rawArgs = R"({"command":"rm -rf x"})"};
  OutOfBoxAction touch_{.tool = "shell",
                        .verb = "Run shell command",
                        .target = "touch y",
                        .rawArgs = R"({"command":"touch y"})"};
  CLIApprovalScope scope_;
  std::vector<SSEEvent> events_;
};

TEST_F(CLIApprovalTest, WithoutAnApprovalTurnNothingIsHeldOrRecorded) {
  // The user row exists here, so the refusal can only come from the missing approval turn.
  row(key_, "user", "go");
  EXPECT_EQ(holdCLIAction(withSessionKeyValue(bg_, key_), rm_), kCLIApprovalUnavailable);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM conversation_tool_steps"), std::vector<std::string>{"0"});
}

TEST_F(CLIApprovalTest, NoUserRowRefusesAndTheRunGoesOn) {
  // Without a user row the step has no message to belong to. Nothing is held, and the context
  // stays open so the CLI can carry on.
  EXPECT_EQ(holdCLIAction(runCtx(), rm_), kCLIApprovalStepNotSaved);
  EXPECT_FALSE(cliApprovalTurnFromContext(scope_.ctx)->pending());
  EXPECT_FALSE(scope_.ctx.done());
}

TEST_F(CLIApprovalTest, SecondCallWaitsAndTheQuestionEndsTheTurnOnce) {
  const std::int64_t user = row(key_, "user", "clean up");
  EXPECT_EQ(holdCLIAction(runCtx(), rm_), renderPendingApprovalResult(rm_));
  EXPECT_TRUE(scope_.ctx.done());  // the CLI run stops
  // Refused without a record: the steps loaded below still number one.
  EXPECT_EQ(holdCLIAction(runCtx(), touch_), kCLIApprovalAlreadyWaiting);

  auto steps = loadExecutionSteps(bg_, key_, 0, 10, false);
  ASSERT_TRUE(steps) << steps.error().text();
  ASSERT_EQ(steps->size(), 1u);
  EXPECT_EQ((*steps)[0].messageID, user);
  EXPECT_EQ((*steps)[0].status, "blocked");
  EXPECT_EQ((*steps)[0].input["command"], "rm -rf x");

  // After the hold the engine's text and errors do not reach the page; other events do.
  for (const char* t : {"chunk", "thinking", "error", "tool_result"})
    scope_.emit({.type = t, .content = "x"});
  scope_.emit({.status = "interrupted", .type = "done", .content = "partial", .model = "claudecli"});
  scope_.emit({.type = "done", .content = "again"});
  scope_.finish();
  // Seven events went in and two came out. The engine's first "done" was rewritten, "interrupted"
  // to "needs_input" and "partial" to the question; the second one and finish added nothing.
  EXPECT_EQ(types(), (std::vector<std::string>{"tool_result", "done:needs_input"}));
  EXPECT_EQ(events_.back().content, renderPermissionQuestion(rm_));
  EXPECT_EQ(events_.back().model, "claudecli");  // the engine's other members stay
  EXPECT_EQ(
      rows("SELECT role || '|' || content FROM conversations WHERE session_key=? ORDER BY id", dbArgs(key_)),
      (std::vector<std::string>{"user|clean up", "assistant|" + renderPermissionQuestion(rm_)}));
}

TEST_F(CLIApprovalTest, FinishSendsTheQuestionWhenTheEngineSentNoDone) {
  row(key_, "user", "clean up");
  (void)holdCLIAction(runCtx(), rm_);
  scope_.finish();
  // The repeated call must not send the question again.
  scope_.finish();
  EXPECT_EQ(types(), std::vector<std::string>{"done:needs_input"});
}

TEST_F(CLIApprovalTest, UnsavedCardEndsInterruptedWithAnError) {
  row(key_, "user", "clean up");
  (void)holdCLIAction(runCtx(), rm_);
  // Dropped only after the hold, which needs the user row; this way it is saving the question that
  // fails.
  exec("DROP TABLE conversations");
  scope_.finish();
  EXPECT_EQ(types(), (std::vector<std::string>{"error", "done:interrupted"}));
  EXPECT_EQ(events_[0].content, kCLIApprovalCardNotSaved);
  EXPECT_EQ(events_[1].content, kCLIApprovalCardNotSaved);
}

TEST_F(CLIApprovalTest, NothingHeldPassesEveryEventAndFinishOnlyCancels) {
  for (const char* t : {"chunk", "error", "done"}) scope_.emit({.type = t});
  scope_.finish();
  EXPECT_EQ(types(), (std::vector<std::string>{"chunk", "error", "done"}));
  // Finish cancels the context even when nothing was held, so work derived from it stops with the
  // turn.
  EXPECT_TRUE(scope_.ctx.done());
}

}  // namespace
}  // namespace kelto
