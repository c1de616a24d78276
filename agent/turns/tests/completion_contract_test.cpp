/*
 * Checks how a turn is allowed to end, both through an explicit completion report and through a
 * plain reply. Reports go through a parser that separates errors of form from refusals of content;
 * an accepted report is then merged with the answer text, and an error can be turned into a repair
 * prompt. For plain replies, text filters strip code and quotations and look for promises or
 * claims, and the evidence of the turn's tool calls helps decide whether stopping is premature and
 * whether another continuation is allowed. Hooks and config are shared by the whole process, so
 * tests that replace them put them back.
 */
#include "turns/completion_contract.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/config.hpp"
#include "turns/tests/evidence_calls.hpp"
#include "turns/turn_prompt.hpp"

namespace kelto {
namespace {

using kelto::testing::addCall;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The summary is printed as a JSON string, so quotes and line breaks in it are escaped. The
// outcome and the rest are pasted in unchanged, and the rest has to start with its own comma.
std::string report(const std::string& outcome, const std::string& summary, const std::string& rest = "") {
  return R"({"outcome":")" + outcome + R"(","summary":)" + dumpJSON(nlohmann::json(summary)) + rest + "}";
}

TEST(ParseTaskFinishTest, RulesDecideInOrderWithTheirKind) {
  // A format rejection is one that isTaskFinishFormatError recognises, meaning the report itself
  // is malformed; a plain one means the report is readable but its content does not justify ending
  // the turn.
  enum Kind { kAccepted, kFormat, kPlain };
  struct Case {
    std::string name;
    std::string input;
    // Approval that is still pending blocks a completed outcome even when the list of remaining
    // work is empty.
    bool approvalPending;
    Kind kind;
    std::string text;  // the error text, or a part of it
  };
  // One byte over the limit for a scope reason; dropping the first character later gives the
  // longest reason that is accepted.
  const std::string longReason(2001, 'r');
  // An absent list and a null list are both refused, each with its own wording, so that an empty
  // list is a deliberate statement that nothing is left. Keys match in any case. A promise of more
  // work in a completed summary is refused unless it stands in a code fence, a quotation or double
  // quotes, or is put off to a later time. A question about continuing does not count as a
  // blocker, in English or Hebrew.
  const std::vector<Case> cases = {
      {"completed", report("completed", " Tests pass. ", R"(,"remaining_work":[])"), false, kAccepted, ""},
      {"keys in another case", R"({"Outcome":"completed","SUMMARY":"ok","Remaining_Work":[]})", false,
       kAccepted, ""},
      {"remaining missing", report("completed", "ok"), false, kFormat,
       "remaining_work is required (received missing); use [] only when nothing requested remains"},
      {"remaining null", report("completed", "ok", R"(,"remaining_work":null)"), false, kFormat,
       "remaining_work is required (received null); use [] only when nothing requested remains"},
      {"not JSON", "{\"outcome\":", false, kFormat, "invalid finish_task: "},
      {"summary of the wrong type", R"({"outcome":"completed","summary":5,"remaining_work":[]})", false,
       kFormat, "invalid finish_task: "},
      {"remaining of the wrong type", report("completed", "ok", R"(,"remaining_work":"none")"), false,
       kFormat, "invalid finish_task: "},
      {"an array", "[1]", false, kFormat, "invalid finish_task: "},
      {"blank summary", report("completed", " \n ", R"(,"remaining_work":[])"), false, kFormat,
       "summary is required and must fit within 24000 bytes"},
      {"summary of 24000 bytes", report("completed", std::string(24000, 's'), R"(,"remaining_work":[])"),
       false, kAccepted, ""},
      {"summary of 24001 bytes", report("completed", std::string(24001, 's'), R"(,"remaining_work":[])"),
       false, kFormat, "summary is required and must fit within 24000 bytes"},
      {"unknown outcome", report("done", "ok", R"(,"remaining_work":[])"), false, kFormat,
       "outcome must be completed, blocked, or needs_input"},
      {"completed with work left", report("completed", "ok", R"(,"remaining_work":["deploy"])"), false,
       kPlain,
       "cannot complete while requested work or approval remains; continue within the authorized scope or "
       "report the concrete blocker"},
      {"completed while approval is pending", report("completed", "ok", R"(,"remaining_work":[])"), true,
       kPlain, "cannot complete while requested work or approval remains"},
      {"completed promising more",
       report("completed", "Fixed the parser.\nNext, I will check the logs.", R"(,"remaining_work":[])"),
       false, kPlain,
       "the summary promises more execution; perform that work before completing, or describe a concrete "
       "blocker"},
      {"promise inside a fence",
       report("completed", "Done.\n```\nI will check the logs.\n```", R"(,"remaining_work":[])"), false,
       kAccepted, ""},
      {"promise as a quotation",
       report("completed", "Done.\n> I will check the logs.", R"(,"remaining_work":[])"), false, kAccepted,
       ""},
      {"promise in double quotes",
       report("completed", "You wrote \"I will check the logs\" earlier.", R"(,"remaining_work":[])"), false,
       kAccepted, ""},
      {"promise for tomorrow",
       report("completed", "I will check the logs tomorrow.", R"(,"remaining_work":[])"), false, kAccepted,
       ""},
      {"blocked asking to continue",
       report("blocked", "Paused.", R"(,"remaining_work":[],"blocker":"Shall I continue?")"), false, kPlain,
       "a specific blocker is required; asking whether to continue is not a blocker"},
      {"blocked asking in Hebrew",
       report("blocked", "Paused.", R"(,"remaining_work":[],"blocker":"האם להמשיך?")"), false, kPlain,
       "a specific blocker is required"},
      {"needs input without blocker",
       report("needs_input", "Paused.", R"(,"remaining_work":[],"blocker":"  ")"), false, kPlain,
       "a specific blocker is required"},
      {"blocked on a credential",
       report("blocked", "Paused.",
              R"(,"remaining_work":["deploy"],"blocker":"The staging API token is missing")"),
       false, kAccepted, ""},
      {"current request without reason",
       report("completed", "ok", R"(,"remaining_work":[],"completion_scope":"current_request")"), false,
       kPlain,
       "current_request requires scope_reason explaining how the new request differs from the saved plan (up "
       "to "
       "2000 bytes)"},
      {"current request with a 2001-byte reason",
       report("completed", "ok",
              R"(,"remaining_work":[],"completion_scope":"current_request","scope_reason":")" + longReason +
                  "\""),
       false, kPlain, "current_request requires scope_reason"},
      {"current request with a 2000-byte reason",
       report("completed", "ok",
              R"(,"remaining_work":[],"completion_scope":"current_request","scope_reason":")" +
                  longReason.substr(1) + "\""),
       false, kAccepted, ""},
      {"unknown scope", report("completed", "ok", R"(,"remaining_work":[],"completion_scope":"all")"), false,
       kPlain, "completion_scope must be saved_work or current_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseTaskFinish(c.input, c.approvalPending);
    if (c.kind == kAccepted) {
      // An accepted row has no error to inspect, so the loop moves on before the checks below,
      // which read the error.
      ASSERT_TRUE(got.has_value()) << got.error().text();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(isTaskFinishFormatError(got.error()), c.kind == kFormat);
    // The turn loop wraps rejections; the kind must survive that.
    EXPECT_EQ(isTaskFinishFormatError(Error::wrap("finish_task", got.error())), c.kind == kFormat);
    // A part of the text is enough because the message for unreadable input continues with details
    // of the particular failure.
    EXPECT_THAT(got.error().text(), HasSubstr(c.text));
  }
}

// Spaces and line breaks are removed at both ends of each text field, while the list of remaining
// work comes through as given. The report also shows that a blocked outcome may be limited to the
// current request, provided it gives a reason.
TEST(ParseTaskFinishTest, TrimsTheTextFields) {
  auto got = parseTaskFinish(
      R"({"outcome":"blocked","summary":"  Half done \n","remaining_work":["a"],"blocker":" no key ",)"
      R"("completion_scope":"current_request","scope_reason":"  narrower  "})",
      false);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->summary, "Half done");
  EXPECT_EQ(got->blocker, "no key");
  EXPECT_EQ(got->scopeReason, "narrower");
  EXPECT_THAT(got->remainingWork, ElementsAre("a"));
}

TEST(FinalTextTest, PicksTheFullerTextAndAppendsTheBlocker) {
  // Two reports serve all the cases: a completed one without a blocker, and a blocked one whose
  // blocker and remaining work have to reach the user.
  const TaskFinish done{.outcome = "completed", .summary = "All 12 tests pass after the fix."};
  const TaskFinish blocked{.outcome = "blocked",
                           .summary = "Built the image.",
                           .remainingWork = {"push the image", "deploy"},
                           .blocker = "registry token missing"};
  struct Case {
    const TaskFinish* finish;
    std::string answer;
    std::string want;
  };
  // A blank answer yields the summary. If one text contains the other, the longer one wins: the
  // answer "12 tests pass" lies within the summary, so the summary is used, and the third answer
  // contains the whole summary, so the answer is used. For a blocked report the blocker and the
  // remaining work follow after a blank line.
  const Case cases[] = {
      {&done, "  ", "All 12 tests pass after the fix."},
      {&done, "12 tests pass", "All 12 tests pass after the fix."},
      {&done, "Summary: All 12 tests pass after the fix. Details below.",
       "Summary: All 12 tests pass after the fix. Details below."},
      {&blocked, "",
       "Built the image.\n\nBlocker: registry token missing\nRemaining:\n- push the image\n- deploy"},
  };
  for (const Case& c : cases) {
    auto got = finalText(*c.finish, c.answer);
    ASSERT_TRUE(got.has_value()) << c.answer;
    EXPECT_EQ(*got, c.want);
  }
  // Works on a copy, so the shared report keeps its list. Without remaining work the heading for
  // it disappears too.
  TaskFinish noRest = blocked;
  noRest.remainingWork.clear();
  EXPECT_EQ(finalText(noRest, "").value(), "Built the image.\n\nBlocker: registry token missing");

  // Neither text contains the other here. Choosing one would drop what the other says, so the
  // result is an error of the format kind, which asks for a corrected report.
  auto differ = finalText(done, "The build is green.");
  ASSERT_FALSE(differ.has_value());
  EXPECT_TRUE(isTaskFinishFormatError(differ.error()));
  EXPECT_THAT(differ.error().text(), HasSubstr("answer text and summary contain different content"));
}

TEST(TaskFinishDefinitionTest, RepairPromptCarriesTheDefinitionsSchema) {
  const ToolDefinition def = taskFinishDefinition();
  EXPECT_EQ(def.name, "finish_task");
  // The braces hold plain strings, so the JSON library builds an array; the order of the names is
  // therefore part of the comparison.
  EXPECT_EQ(def.inputSchema["required"], nlohmann::json({"outcome", "summary", "remaining_work"}));
  EXPECT_EQ(def.inputSchema["properties"]["completion_scope"]["enum"],
            nlohmann::json({"saved_work", "current_request"}));

  const std::string prompt = taskFinishRepairPrompt("outcome must be completed, blocked, or needs_input");
  // The rejection is quoted word for word in the prompt, so the model learns which rule it broke.
  EXPECT_TRUE(prompt.starts_with(
      "[runtime completion format repair]\nThe previous finish_task call was rejected: outcome must be "
      "completed, blocked, or needs_input\nCorrect the completion report"));
  const std::string marker = "Current finish_task input schema (generated from the tool definition):\n";
  // Everything after the marker is parsed, so the schema has to be the last thing in the prompt;
  // any text added behind it would make the parse fail.
  const auto at = prompt.find(marker);
  ASSERT_NE(at, std::string::npos);
  auto schema = parseJSON(prompt.substr(at + marker.size()));
  ASSERT_TRUE(schema.has_value());
  // The parsed values are compared, so spacing in the prompt does not matter, but a schema that
  // differs from the tool definition does.
  EXPECT_EQ(*schema, def.inputSchema);
}

// Replaces the session's tool list with two fixed names, so that the position of finish_task
// behind them can be checked without a real session.
class StandardTurnToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TurnPromptHooks h;
    h.sessionTools = [](const std::string&) {
      return std::vector<ToolDefinition>{{.name = "grep"}, {.name = "shell"}};
    };
    setTurnPromptHooks(h);
  }
  // Both the hooks and the published config would otherwise carry over into tests that run later
  // in the same process.
  void TearDown() override {
    setTurnPromptHooks({});
    publishConfig(saved_);
  }
  // Starts from the saved config on each call, so settings from an earlier call do not pile up.
  void provider(const std::string& name, bool noTools) {
    Config c = saved_;
    c.provider = name;
    c.openaiCompatNoTools = noTools;
    publishConfig(c);
  }
  static std::vector<std::string> names(const std::vector<ToolDefinition>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t.name);
    return out;
  }
  // Copied when the fixture object is built, which is before SetUp runs and before any test
  // publishes its own config.
  Config saved_ = *config();
};

TEST_F(StandardTurnToolsTest, FinishTaskComesLastUnlessTheServerTakesNoTools) {
  provider("openai_compat", false);
  EXPECT_THAT(names(standardTurnTools("webui:a")), ElementsAre("grep", "shell", "finish_task"));
  provider("anthropic", true);  // the switch only concerns compatible servers
  EXPECT_THAT(names(standardTurnTools("webui:a")), ElementsAre("grep", "shell", "finish_task"));
  provider("openai_compat", true);
  // Not even finish_task is offered in this case, since a server that takes no tools could not be
  // sent its definition either.
  EXPECT_TRUE(standardTurnTools("webui:a").empty());
}

TEST(OwnCompletionLinesTest, DropsCodeQuotationsAndMarkup) {
  // The heading sign, the bold marks and the bullets go, and so does text in any of the three
  // kinds of quotation marks. Removing a quoted word leaves the spaces on both sides, hence the
  // double space before "loader". The code block, the quoted line and the blank line together
  // leave two empty lines. In the last line the star before "Bold" is removed with the bullet,
  // while the one after it stays.
  const std::string text =
      "## **Result**\n"
      "- Fixed the “broken” loader and the \"old\" «cache»\n"
      "```sh\nmake test\n```\n"
      "> quoted line\n"
      "\n"
      "  • *Bold* **done**\t";
  EXPECT_THAT(ownCompletionLines(text),
              ElementsAre("Result", "Fixed the  loader and the", "", "", "Bold* done"));
}

TEST(CurrentClaimTextTest, KeepsOnlyPresentPositiveClauses) {
  struct Case {
    std::string answer;
    // The clauses that are kept, one per line and without the full stop at the end; an empty
    // string means that the answer claims nothing about the present.
    std::string want;
  };
  const Case cases[] = {
      {"I deleted the temp files.", "I deleted the temp files"},
      {"I did not delete anything", ""},
      {"If you want, I would delete them", ""},
      {"Earlier I updated the config, but now I fixed the test", "now I fixed the test"},
      {"I fixed the parser, however the build is slow.", "I fixed the parser\nthe build is slow"},
      {"תיקנתי את הבדיקה, אבל הבנייה איטית", "תיקנתי את הבדיקה\nהבנייה איטית"},
      {"I fixed it, but", "I fixed it"},
      {"Previously:\n- updated the README", ""},
      {"Previously:\n- updated the README\n- now restarted the service\n\nI fixed the test",
       "now restarted the service\nI fixed the test"},
      {"Changes:\n- updated the README", "Changes:\nupdated the README"},
      {"Ran `I deleted prod` safely", "Ran  safely"},
      {"```\nI deleted the files\n```", ""},
      {"לא מחקתי את הקובץ", ""},
      {"מחקתי את הקובץ הלאומי", "מחקתי את הקובץ הלאומי"},
  };
  for (const Case& c : cases) EXPECT_EQ(currentClaimText(c.answer), c.want) << c.answer;
}

TEST(PromisedWorkTest, FirstPersonIntentWithoutALaterTime) {
  struct Case {
    std::string text;
    bool promised;
  };
  // A promise is first-person intent to act, and one such sentence after a plain one is enough. A
  // condition or a later time cancels it: "tomorrow", "at 10:00" and "at 5pm" all do, and in the
  // Hebrew row that contains both "now" and "tomorrow" the later time wins. The checkpoint row
  // shows that the verb has to match as a whole word.
  const Case cases[] = {
      {"Continuing...", true},
      {"I'll continue.", true},
      {"אני ממשיך", true},
      {"Next, I will check the config.", true},
      {"Fixed one bug. Let me run the tests again!", true},
      {"I'm now investigating the crash", true},
      {"אני בודק עכשיו את השרת", true},
      {"אבדוק עכשיו את הלוג", true},
      {"I checked the logs.", false},
      {"The tests pass.", false},
      {"I will check the logs tomorrow.", false},
      {"If you approve, I will run the migration.", false},
      {"I will check the logs at 10:00.", false},
      {"I will run the backup at 5pm.", false},
      {"אבדוק עכשיו את הלוג מחר", false},
      {"I will checkpoint nothing", false},
  };
  for (const Case& c : cases) EXPECT_EQ(promisedWork(c.text), c.promised) << c.text;
}

TEST(StopOrExplainRequestTest, StopPauseOrOnlyExplain) {
  struct Case {
    std::string message;
    bool stop;
  };
  // Leading spaces, upper case and a polite "please" do not matter. The request must open the
  // message, so a stop button that needs fixing is not one, and the word must be complete:
  // "stopwatch" and the longer Hebrew form in the last row do not match.
  const Case cases[] = {
      {"  please stop", true},
      {"Pause", true},
      {"Don't run anything yet", true},
      {"show me only the plan", true},
      {"תעצור", true},
      {"אל תריץ כלום", true},
      {"stopwatch the build", false},
      {"fix the stop button", false},
      {"תעצורו", false},
  };
  for (const Case& c : cases) EXPECT_EQ(stopOrExplainRequest(c.message), c.stop) << c.message;
}

TEST(PrematureStopTest, RulesDecideInOrder) {
  TurnEvidence ran;
  addCall(ran, "shell", R"({"command":"ls"})", "a\nb", "succeeded");
  ran.instructions = {"clean up the build folder"};
  // Copied only after the instructions are set, so that this evidence and the next differ from the
  // first in a single point each.
  TurnEvidence held = ran;
  addCall(held, "shell", R"({"command":"rm -r build"})", "PENDING_APPROVAL", "blocked");
  // The request to stop is added as a later instruction, with spaces and a capital letter that
  // must not hide it.
  TurnEvidence stopAsked = ran;
  stopAsked.instructions.push_back("  Stop  ");
  // No tool has run in this evidence, which makes a question about going on an ordinary reply.
  TurnEvidence idle;
  idle.instructions = {"hi"};

  struct Case {
    std::string name;
    std::string reply;
    const TurnEvidence* evidence;
    bool approvalPending;
    bool premature;
  };
  // The first four rows use the same reply, so only the evidence and the approval flag decide
  // them. A named obstacle outweighs the promise that follows it, and asking whether to go on is
  // premature only once tools have run.
  const Case cases[] = {
      {"promise", "I will check the build folder next.", &ran, false, true},
      {"approval pending", "I will check the build folder next.", &ran, true, false},
      {"a held call", "I will check the build folder next.", &held, false, false},
      {"the user asked to stop", "I will check the build folder next.", &stopAsked, false, false},
      {"a named obstacle", "I cannot reach the host. I will check again.", &ran, false, false},
      {"asking to go on after tools", "Listed the folder.\nShould I continue?", &ran, false, true},
      {"asking to go on without tools", "Should I continue?", &idle, false, false},
      {"a plain answer", "The folder holds a and b.", &ran, false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(prematureStop(c.reply, *c.evidence, c.approvalPending), c.premature) << c.name;

  // The reply below makes a promise that would be premature with this evidence; the hook's finding
  // of a question to the user is what makes it acceptable.
  CompletionContractHooks hooks;
  hooks.askUserBlock = [](std::string_view reply) {
    return reply.find("<<<ASK_USER") != std::string_view::npos;
  };
  setCompletionContractHooks(hooks);
  EXPECT_FALSE(prematureStop("I will check it next.\n<<<ASK_USER\n{}\nASK_USER>>>", ran, false));
  // The hooks are global, so they are emptied again before other tests run.
  setCompletionContractHooks({});
}

TEST(SubstantiveProgressTest, CountsDistinctSuccessfulWork) {
  // Work counts once for each distinct call and result. The first make counts, its repetition does
  // not, and the same command with new output does; the failed test run and the four bookkeeping
  // calls add nothing, which leaves 2.
  TurnEvidence ev;
  addCall(ev, "shell", "{\"command\":\"make\"}", "ok", "succeeded");
  addCall(ev, "shell", "{\"command\":\"make\"}", "ok", "succeeded");        // the same result again
  addCall(ev, "shell", "{\"command\":\"make\"}", "ok\nmore", "succeeded");  // a new result
  addCall(ev, "shell", "{\"command\":\"make test\"}", "boom", "failed");
  for (const char* bookkeeping : {"task_update", "work_checkpoint", "memory_save", "execution_history"})
    addCall(ev, bookkeeping, "{}", "saved", "succeeded");
  EXPECT_EQ(substantiveProgress(ev), 2u);
}

TEST(ContinuationGuardTest, EightContinuationsAtMostAndNoneAfterThreeIdleChecks) {
  TurnEvidence ev;
  ContinuationGuard steady;
  for (int i = 1; i <= 8; ++i) {
    // A different result each time makes the progress grow on every round, so the limit on idle
    // checks plays no part in this half.
    addCall(ev, "grep", "{}", "hit " + std::to_string(i), "succeeded");
    EXPECT_TRUE(steady.allow(ev)) << i;
  }
  addCall(ev, "grep", "{}", "hit 9", "succeeded");
  // The ninth request is refused although there is new progress, which shows that the total of
  // eight is a limit of its own.
  EXPECT_FALSE(steady.allow(ev));

  TurnEvidence idle;
  addCall(idle, "grep", "{}", "hit", "succeeded");
  // A new guard starts with a progress of 0, so the single call recorded so far counts as progress
  // at the first check.
  ContinuationGuard guard;
  EXPECT_TRUE(guard.allow(idle));   // progress 1 after 0
  EXPECT_TRUE(guard.allow(idle));   // first check without progress
  EXPECT_TRUE(guard.allow(idle));   // second
  EXPECT_FALSE(guard.allow(idle));  // third in a row
  // A refusal for idleness is not final: the new result raises the progress from 1 to 2, and the
  // same guard allows the turn to continue again.
  addCall(idle, "grep", "{}", "new hit", "succeeded");
  EXPECT_TRUE(guard.allow(idle));  // progress resets the count
}

}  // namespace
}  // namespace kelto
