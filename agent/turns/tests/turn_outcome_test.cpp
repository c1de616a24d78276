/*
 * Checks how a turn's tool calls are judged and how that judgement reaches the user's text. Single
 * results are first classed as failed or not and tools as able to change files or not;
 * TurnEvidence then holds the calls that addCall records. From that evidence come the steps
 * digest, the unfinished-turn notice and the check of completion claims in an answer. The evidence
 * objects are local to each test, but the last fixture also changes the published configuration
 * and puts it back afterwards.
 */
#include "turns/turn_outcome.hpp"

#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "core/config.hpp"
#include "turns/tests/evidence_calls.hpp"

namespace kelto {
namespace {

using kelto::testing::addCall;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Records one call; a status is set only when given, as for a call that is still running.
std::string repeat(std::string_view s, int n) {
  // The whole of s is appended on each pass, so a multi-byte character counts as one repetition:
  // repeat("ש", 160) is 160 characters but 320 bytes in UTF-8. An n of zero or less gives an empty
  // string.
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// An exit line that ends the output settles the matter in both directions; the text markers are
// consulted only when there is no such line.
TEST(ToolResultFailedTest, ExitLineDecidesOverMarkers) {
  struct Case {
    const char* result;
    bool failed;
  };
  // Trailing blank lines and spaces inside the brackets do not hide an exit line, and a value that
  // is not a number, such as "signal: killed", is a failure. "Error:" counts only at the start
  // after leading blanks, so "no Error: at the start" passes, while "PENDING_APPROVAL" or
  // "status=error" is found further into the text.
  const Case cases[] = {
      {"Error: noise in the output\n[exit: 0]", false},
      {"Error: x\n[exit: 0]\n\n", false},
      {"done\n[exit:  0 ]", false},
      {"[exit: 2]", true},
      {"output\n[exit: signal: killed]", true},
      {"[exit: 1]\nmore output", false},  // not the last line, and no marker
      {"Error: file not found", true},
      {"  \nError: leading blank lines", true},
      {"BLOCKED: shell is not allowed", true},
      {"held: PENDING_APPROVAL", true},
      {"out\n[killed: timeout]", true},
      {"job status=canceled", true},
      {"job status=blocked", true},
      {"job status=error", true},
      {"all fine", false},
      {"no Error: at the start", false},
      {"ssh: connect to host a port 22: Connection refused", true},  // a failure marker
      {"Connection refused earlier, now up\n[exit: 0]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(toolResultFailed(c.result), c.failed) << c.result;
}

// The same text can mean different things by tool: "status=failed" fails a web_fetch but not a
// file_write, whose result text is not scanned. With callFailed set the status is "failed" however
// harmless the text looks, as the file_read row shows.
TEST(ExecutionStatusTest, CancelFailureAndUnscannedTools) {
  const Context bg = Context::background();
  struct Case {
    const char* tool;
    const char* result;
    bool callFailed;
    const char* status;
  };
  const Case cases[] = {
      {"file_write", "status=failed", false, "succeeded"},
      {"web_fetch", "status=failed", false, "failed"},
      {"web_fetch", "<html>ok</html>", false, "succeeded"},
      {"email_send", "Error: looks like an error", false, "succeeded"},
      {"google_calendar_list", "BLOCKED: text", false, "succeeded"},
      {"execution_history", "[exit: 3]", false, "succeeded"},
      {"file_read", "fine", true, "failed"},
      {"shell", "ok\n[exit: 1]", false, "failed"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(executionStatus(bg, c.tool, c.result, c.callFailed), c.status) << c.tool;

  // Cancellation outranks both other outcomes: the first call below would otherwise be "failed"
  // and the second "succeeded".
  auto [ctx, cancel] = withCancel(bg);
  cancel();
  EXPECT_EQ(executionStatus(ctx, "file_write", "ok", true), "canceled");
  EXPECT_EQ(executionStatus(ctx, "web_fetch", "ok", false), "canceled");
}

// A tool name that is not recognised counts as able to change files, so a newly added read-only
// tool has to be made known before it is treated as harmless.
TEST(ToolCouldMutateFilesTest, ByToolAndInput) {
  struct Case {
    const char* tool;
    const char* input;
    bool mutates;
  };
  // Input keys match regardless of case, as "Action" and "COMMAND" show. A shell command is judged
  // by its content: the pipe in "ls -la | wc -l" only reads, while the redirect in "echo x > f"
  // writes. Shell input that is not JSON, is an array or has a command that is not a string gives
  // false, because there is no command to judge.
  const Case cases[] = {
      {"google_calendar_event_create", "{}", true},
      {"google_calendar_event_update", "{}", true},
      {"google_calendar_event_delete", "{}", true},
      {"google_calendar_list_events", "{}", false},
      {"email_send", "{}", true},
      {"gmail_send", "{}", true},
      {"email_read", "{}", false},
      {"gmail_search", "{}", false},
      {"email_download_attachment", "{}", true},
      {"gmail_download_attachment", "{}", true},
      {"session_files", R"({"action":"write"})", true},
      {"session_files", R"({"Action":"publish"})", true},
      {"session_files", R"({"action":"read"})", false},
      {"session_files", "not json", false},
      {"shell", R"({"command":"rm -rf x"})", true},
      {"shell", R"({"COMMAND":"rm -rf x"})", true},
      {"shell", R"({"command":"ls -la | wc -l"})", false},
      {"shell", R"({"command":"ssh host cat /etc/hosts"})", false},
      {"shell", R"({"command":"echo x > f"})", true},
      {"shell", "not json", false},
      {"shell", "[1]", false},
      {"shell", R"({"command":5})", false},
      {"file_read", "{}", false},
      {"grep", "{}", false},
      {"web_fetch", "{}", false},
      {"memory_save", "{}", false},
      {"conversation_search", "{}", false},
      {"file_write", "{}", true},
      {"browser", "{}", true},
      {"some_new_tool", "{}", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(toolCouldMutateFiles(c.tool, c.input), c.mutates) << c.tool << " " << c.input;
}

// A recorded status wins over the result text, so call1 succeeds although its text starts with
// "Error:" and call2 fails although its text reads "written".
TEST(TurnEvidenceTest, StatusBeatsResultAndMutationNeedsSuccess) {
  TurnEvidence ev;
  addCall(ev, "file_read", "{}", "Error: read", "succeeded");
  addCall(ev, "file_write", "{}", "written", "failed");
  // These two carry no status, so their text decides: "page" succeeds and "Error: 404" fails.
  addCall(ev, "web_fetch", "{}", "page");
  addCall(ev, "web_fetch", "{}", "Error: 404");
  // An id with neither a result nor a status stands for a call that did not return, and it must
  // not count as a success.
  ev.callIDs.push_back("never-finished");
  EXPECT_TRUE(ev.toolSucceeded("call1"));
  EXPECT_FALSE(ev.toolSucceeded("call2"));
  EXPECT_TRUE(ev.toolSucceeded("call3"));
  EXPECT_FALSE(ev.toolSucceeded("call4"));
  EXPECT_FALSE(ev.toolSucceeded("never-finished"));
  // The only writing call failed.
  EXPECT_FALSE(ev.hasPossibleSuccessfulFileMutation());
  // One call that both can write and succeeded is enough to flip the answer; the earlier
  // successful file_read and web_fetch could not do so.
  addCall(ev, "edit_file", "{}", "edited", "succeeded");
  EXPECT_TRUE(ev.hasPossibleSuccessfulFileMutation());
}

// The draft is kept in front of the notice. Without calls there are no totals, no warning about
// partial changes and no steps list.
TEST(UnfinishedTurnNoticeTest, WithoutCallsAndWithADigest) {
  EXPECT_EQ(unfinishedTurnNotice("Draft", TurnEvidence{}),
            "Draft\n\nTask incomplete and unverified. No execution tools ran in this turn.");

  TurnEvidence ev;
  addCall(ev, "file_write", R"({"path":"notes.md","content":"x"})", "written", "succeeded");
  // No status is given here, so the "[exit: 0]" line makes this the second success; together with
  // the blocked call that gives the totals 2 and 1.
  addCall(ev, "shell", R"({"command":"ls"})", "a\n[exit: 0]");
  addCall(ev, "shell", R"({"command":"rm x"})", "BLOCKED: needs approval", "failed");
  EXPECT_EQ(unfinishedTurnNotice("Draft", ev),
            "Draft\n\nTask incomplete and unverified. Successful tool calls: 2; failed or unfinished: 1. "
            "Partial changes may exist; inspect the current state before continuing.\n\n"
            "Steps this turn:\n"
            "1. file_write notes.md ✓\n"
            "2. shell \"ls\" ✓\n"
            "3. shell \"rm x\" ✗ BLOCKED: needs approval");
}

// Each tool has its own list of input keys worth showing; when none of them yields a value, the
// input itself is shown instead.
TEST(SummarizeToolInputTest, KeysCutsAndFallbacks) {
  const std::string hebrew = repeat("ש", 200);
  struct Case {
    const char* tool;
    std::string input;
    std::string summary;
  };
  // Cuts count characters, not bytes: a command keeps 50 inside its quotes, a path 160 and raw
  // input 80. In the grep row the prefix {"pattern":" takes 12 characters, leaving 68 of the
  // value. Values follow the tool's key order rather than the input's, so "dogs" from query
  // precedes "cats" from q. Blank values are dropped, and a blank path falls back to the JSON,
  // printed with its keys sorted.
  const Case cases[] = {
      {"shell", R"({"command":")" + repeat("x", 200) + "\"}", "\"" + repeat("x", 50) + "…\""},
      {"ssh", R"({"cmd":"echo \"hi\"\tthere"})", R"("echo \"hi\"\tthere")"},
      {"browser", R"({"js":"1","action":"click","ref":3,"text":""})", "click 3 \"1\""},
      {"web_search", R"({"q":"  cats  ","query":"dogs"})", "dogs cats"},
      {"web_fetch", R"({"path":"ignored"})", R"({"path":"ignored"})"},
      {"file_read", R"({"path":"a.txt","action":"read","limit":5})", "a.txt read"},
      {"file_read", R"({"path":"   ","limit":5})", R"({"limit":5,"path":"   "})"},
      {"file_read", R"({"path":")" + hebrew + "\"}", repeat("ש", 160) + "…"},
      {"grep", R"({"pattern":")" + hebrew + "\"}", R"({"pattern":")" + repeat("ש", 68) + "…"},
      {"memory_save", "{}", "{}"},
      {"shell", "  not json  ", "not json"},
      {"shell", repeat("y", 100), repeat("y", 80) + "…"},
      {"shell", "[1,2]", "[1,2]"},
  };
  for (const Case& c : cases) EXPECT_EQ(summarizeToolInput(c.tool, c.input), c.summary) << c.input;
}

// Uses the same choice of values as the summary but without cuts or quotes: the 200-character
// command comes back whole where the summary keeps 50. Surrounding spaces are still trimmed.
TEST(ToolInputGistTest, TheValuesWholeUnquotedOrTheJSON) {
  const std::string longCommand = repeat("x", 200);
  EXPECT_EQ(toolInputGist("shell", R"({"command":")" + longCommand + "\"}"), longCommand);
  EXPECT_EQ(toolInputGist("ssh", R"({"cmd":"echo \"hi\""})"), "echo \"hi\"");
  EXPECT_EQ(toolInputGist("web_fetch", R"({"url":" https://a.test/ "})"), "https://a.test/");
  EXPECT_EQ(toolInputGist("file_read", R"({"path":"a.txt","limit":5})"), "a.txt");
  EXPECT_EQ(toolInputGist("memory_save", R"({"note":"n"})"), R"({"note":"n"})");
  EXPECT_EQ(toolInputGist("shell", "  not json  "), "not json");
}

TEST(BrowserPageFromResultTest, PageAndOptionalTitle) {
  // An address followed by a dash and a quoted title is kept with that title; the next line is
  // left out.
  EXPECT_EQ(browserPageFromResult("Opened https://a.example/x?q=1 — \"Inbox (3)\"\nmore"),
            "https://a.example/x?q=1 — \"Inbox (3)\"");
  // The first address wins, and the closing bracket after it is not taken as part of it.
  EXPECT_EQ(browserPageFromResult("see (https://a.example/p) or 'http://b.example/'"), "https://a.example/p");
  // A title of 81 characters is too long to keep, so the address is returned alone.
  EXPECT_EQ(browserPageFromResult("at https://a.example/ — \"" + repeat("t", 81) + "\""),
            "https://a.example/");
  EXPECT_EQ(browserPageFromResult("no page — \"Title\""), "");
}

// Blank lines are skipped and the line is trimmed before it is cut. The limit counts characters:
// six ש with a limit of 5 give five and the ellipsis. Input of nothing but blanks gives an empty
// string.
TEST(FirstLineOfTest, FirstNonBlankLineCut) {
  EXPECT_EQ(firstLineOf("\n   \n  first  \nsecond", 120), "first");
  EXPECT_EQ(firstLineOf(repeat("z", 130), 120), repeat("z", 120) + "…");
  EXPECT_EQ(firstLineOf(repeat("ש", 6), 5), repeat("ש", 5) + "…");
  EXPECT_EQ(firstLineOf(" \n\t\n", 120), "");
}

TEST(TurnStepsDigestTest, StopsAfterThirtyCalls) {
  EXPECT_EQ(turnStepsDigest(TurnEvidence{}), "");
  TurnEvidence ev;
  // Paths run from f0 to f30, so the 31st call is the one that must be folded into the closing "…
  // and 1 more".
  for (int i = 0; i < 31; ++i) addCall(ev, "file_read", R"({"path":"f)" + std::to_string(i) + "\"}", "ok");
  const std::vector<std::string> lines = split(turnStepsDigest(ev), "\n");
  // One heading, 30 steps and the closing line make 32. This has to be an ASSERT, because the
  // checks below index up to lines[31].
  ASSERT_EQ(lines.size(), 32u);
  EXPECT_EQ(lines[0], "Steps this turn:");
  EXPECT_EQ(lines[1], "1. file_read f0 ✓");
  EXPECT_EQ(lines[30], "30. file_read f29 ✓");
  EXPECT_EQ(lines[31], "… and 1 more");
}

// A failed step shows the first non-blank line of its result, here 130 characters cut to 120. With
// an empty result the step ends at the cross, without a trailing space.
TEST(TurnStepsDigestTest, FailuresShowTheirFirstLine) {
  TurnEvidence ev;
  addCall(ev, "web_fetch", R"({"url":"https://a.example/"})", "\n\n  " + repeat("e", 130) + "\nsecond",
          "failed");
  addCall(ev, "task_list", "{}", "", "failed");
  EXPECT_EQ(turnStepsDigest(ev), "Steps this turn:\n1. web_fetch https://a.example/ ✗ " + repeat("e", 120) +
                                     "…\n2. task_list {} ✗");
}

// The last page comes from the latest successful browser call that names an address. The third
// call names none and the fourth failed, so the second call's page is reported although it is not
// the most recent step.
TEST(TurnStepsDigestTest, LastSuccessfulBrowserPage) {
  TurnEvidence ev;
  addCall(ev, "browser", R"({"action":"open","url":"https://one.example/"})",
          "Navigated to https://one.example/");
  addCall(ev, "browser", R"({"action":"open","url":"https://two.example/"})",
          "Navigated to https://two.example/ — \"Two\"");
  addCall(ev, "browser", R"({"action":"snapshot"})", "no address here");
  addCall(ev, "browser", R"({"action":"open","url":"https://three.example/"})",
          "Error: timeout at https://three.example/");
  const std::string digest = turnStepsDigest(ev);
  EXPECT_THAT(digest,
              EndsWith("\n4. browser open https://three.example/ ✗ Error: timeout at https://three.example/\n"
                       "Last page in the browser: https://two.example/ — \"Two\""));
  EXPECT_THAT(digest, Not(HasSubstr("one.example/ —")));
}

// A negated sentence, one about an earlier time and text inside a code fence are not claims,
// though all three contain the verb. Claims in Hebrew are recognised as well.
TEST(ClaimsFileMutationTest, OnlyPresentClaimsCount) {
  struct Case {
    std::string answer;
    bool claims;
  };
  const Case cases[] = {
      {"I have deleted the old logs.", true},
      {"Cleanup complete.", true},
      {"מחקתי את הקבצים הישנים", true},
      {"I did not delete the old logs.", false},
      {"Earlier I deleted the old logs; the folder is empty.", false},
      {"```\nI deleted the logs\n```", false},
      {"The logs are 3 MB.", false},
  };
  for (const Case& c : cases) EXPECT_EQ(claimsFileMutation(c.answer), c.claims) << c.answer;
}

// The configuration is shared by the whole process, so TearDown republishes the saved copy;
// otherwise strict verification would leak into later tests.
class ProtectCompletionClaimTest : public ::testing::Test {
 protected:
  void TearDown() override { publishConfig(saved_); }
  // Starts from the saved copy rather than the current configuration, so strictVerification is the
  // only field that ever differs.
  void strict(bool on) {
    Config c = saved_;
    c.strictVerification = on;
    publishConfig(c);
  }
  // Copied while the fixture is constructed, before the test body can publish anything. GoogleTest
  // builds a new fixture for each test.
  Config saved_ = *config();
};

// The response grows with the mismatch: an unsupported deletion replaces the whole answer, an
// unsupported action puts a warning in front of it, and an unknown value only adds a marker.
TEST_F(ProtectCompletionClaimTest, WithholdsWarnsOrMarks) {
  const std::string deleted = "I have deleted the old logs.";
  TurnEvidence readOnly;
  addCall(readOnly, "file_read", R"({"path":"logs/a.log"})", "old", "succeeded");
  EXPECT_EQ(protectCompletionClaim(deleted, readOnly),
            "The completion claim could not be supported by execution evidence. It has been withheld; check "
            "tool results and the actual state before treating the task as complete.");
  // With verification switched off for the turn, the same answer and the same evidence pass
  // through unchanged.
  readOnly.verificationOff = true;
  EXPECT_EQ(protectCompletionClaim(deleted, readOnly), deleted);

  TurnEvidence removed;
  // A successful command that can delete files is enough to support the claim, even though its
  // output names no deleted file.
  addCall(removed, "shell", R"({"command":"rm -f logs/*.log"})", "[exit: 0]", "succeeded");
  EXPECT_EQ(protectCompletionClaim(deleted, removed), deleted);

  TurnEvidence failed;
  addCall(failed, "shell", R"({"command":"make test"})", "[exit: 2]", "failed");
  EXPECT_EQ(
      protectCompletionClaim("I ran the tests.", failed),
      "\u26A0\uFE0F Execution evidence does not support every action described as completed.\n\nI ran the "
      "tests.");

  // A value no tool produced counts only under strict verification.
  const std::string quoted = "The artifact is `build-7731.tar`.";
  EXPECT_EQ(protectCompletionClaim(quoted, removed), quoted);
  // The evidence is the same as in the check above; its only output is "[exit: 0]", so the
  // artifact name appears nowhere in it.
  strict(true);
  EXPECT_EQ(protectCompletionClaim(quoted, removed), "[unverified-claims-detected] " + quoted);
}

}  // namespace
}  // namespace kelto
