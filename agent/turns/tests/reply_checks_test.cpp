#include "turns/reply_checks.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kelto {
namespace {

TEST(WrapToolResultTest, FailuresAreNamedAndTheOutputKept) {
  EXPECT_EQ(
      wrapToolResult("c1", "shell", "ssh: Permission denied (publickey)"),
      "[TOOL_RESULT id=c1 tool=shell status=error marker=\"Permission denied\"]\nThe previous tool call "
      "FAILED. Do not claim it succeeded.\nRaw output below — quote it verbatim if you reply:\nssh: "
      "Permission denied (publickey)");
  EXPECT_EQ(wrapToolResult("c2", "shell", ""), "[TOOL_RESULT id=c2 tool=shell status=ok]\n");
  EXPECT_EQ(wrapToolResult("c3", "shell", "PERMISSION DENIED"),
            "[TOOL_RESULT id=c3 tool=shell status=ok]\nPERMISSION DENIED");
}

TEST(DetectToolFailureTest, TheTableOrderNamesTheMarker) {
  struct Case {
    std::string output;
    std::string marker;  // empty: no failure
  };
  const Case cases[] = {
      {"HTTP/1.1 403 Forbidden\nbash: curl2: command not found", "command not found"},
      {"dial tcp: Connection refused", "Connection refused"},
      {"sudo: a password is required", "sudo: a password is required"},
      {"COMMAND NOT FOUND", ""},
      {"all good", ""},
  };
  for (const Case& c : cases) {
    const ToolFailure f = detectToolFailure(c.output);
    EXPECT_EQ(f.failed, !c.marker.empty()) << c.output;
    EXPECT_EQ(f.marker, c.marker) << c.output;
  }
}

TEST(ClassifyReplyTest, Classes) {
  struct Case {
    std::string reply;
    std::size_t toolCalls;
    ReplyClass want;
  };
  const std::string pad(150, 'x');
  const std::string interesting = "That is interesting ";
  const Case cases[] = {
      {" \n\t", 0, ReplyClass::kEmpty},
      {"", 2, ReplyClass::kEmpty},
      {"LET ME check the logs.", 0, ReplyClass::kPlanningOnly},
      {"Let me check the logs.", 1, ReplyClass::kComplete},
      {"Here is the plan: first the tests.", 0, ReplyClass::kPlanningOnly},
      {"Status below.\nI'll fix it.", 0, ReplyClass::kComplete},  // English openings test the start only
      {"סיכום קצר\nאני אעשה את זה", 0, ReplyClass::kPlanningOnly},
      {"אני אעשה", 0, ReplyClass::kPlanningOnly},
      {"לפני שאני ממשיך, שאלה", 0, ReplyClass::kPlanningOnly},
      {"אני אעשהו", 0, ReplyClass::kComplete},  // a longer Hebrew word is no opening
      {interesting + std::string(199 - interesting.size(), 'x'), 0, ReplyClass::kReasoningOnly},
      {interesting + std::string(200 - interesting.size(), 'x'), 0, ReplyClass::kComplete},
      {"The fix works: " + pad, 0, ReplyClass::kComplete},
  };
  for (const Case& c : cases)
    EXPECT_EQ(replyClassName(classifyReply(c.reply, c.toolCalls)), replyClassName(c.want)) << c.reply;
}

}  // namespace
}  // namespace kelto
