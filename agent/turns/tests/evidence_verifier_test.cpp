#include "turns/evidence_verifier.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "core/config.hpp"
#include "support/log_capture.hpp"
#include "turns/internal/check_patterns.hpp"
#include "turns/tests/evidence_calls.hpp"

namespace kelto {
namespace {

using kelto::testing::addCall;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::SizeIs;

std::vector<std::string> kinds(const std::vector<ClaimViolation>& vs) {
  std::vector<std::string> out;
  for (const auto& v : vs) out.push_back(v.kind);
  return out;
}

TEST(ValidateAgainstEvidenceTest, NothingToCheck) {
  TurnEvidence off;
  off.verificationOff = true;
  EXPECT_THAT(validateAgainstEvidence("I ran the tests. Perfect match. `abc-1234-x`", &off), IsEmpty());
  EXPECT_THAT(validateAgainstEvidence("I ran the tests.", nullptr), IsEmpty());
  TurnEvidence none;
  EXPECT_THAT(validateAgainstEvidence("", &none), IsEmpty());
}

TEST(ValidateAgainstEvidenceTest, ComparisonNeedsTwoCalls) {
  TurnEvidence one;
  addCall(one, "file_read", "{}", "a=1", "succeeded");
  auto got = validateAgainstEvidence("The two configs are a perfect match.", &one);
  ASSERT_THAT(got, SizeIs(1));
  EXPECT_EQ(got[0].kind, "match");
  EXPECT_EQ(got[0].marker, "perfect match");
  EXPECT_EQ(
      got[0].hint,
      "the phrase \"perfect match\" implies a comparison between two sources, but only 1 tool call(s) ran "
      "in this turn");
  addCall(one, "file_read", "{}", "a=1", "succeeded");
  EXPECT_THAT(validateAgainstEvidence("The two configs are a perfect match.", &one), IsEmpty());
}

TEST(ValidateAgainstEvidenceTest, ClaimsWithoutAnyToolCall) {
  TurnEvidence none;
  auto got = validateAgainstEvidence("I updated the config and the service is online.", &none);
  EXPECT_THAT(kinds(got), ElementsAre("update", "state", "action", "action"));
  EXPECT_EQ(got[0].hint,
            "the phrase \"i updated\" claims a write/update happened, but no tool was invoked in "
            "this turn");
  EXPECT_EQ(
      got[1].hint,
      "the phrase \"online\" asserts current external state, but no tool ran in this turn — the claim is "
      "from memory, not evidence");
  EXPECT_EQ(got[2].marker, "I updated");
  EXPECT_EQ(got[3].marker, "unsupported-file-mutation");

  auto ran = validateAgainstEvidence("I ran the tests.", &none);
  ASSERT_THAT(ran, SizeIs(1));
  EXPECT_EQ(
      ran[0].hint,
      "the phrase \"I ran \" claims you performed an action, but no tool was invoked in this turn — the "
      "action did not happen");
  // Denials and reports on an earlier turn are no claims.
  EXPECT_THAT(validateAgainstEvidence("I did not run the tests. Yesterday I ran them.", &none), IsEmpty());
}

TEST(ValidateAgainstEvidenceTest, ActionsAfterOnlyFailedCalls) {
  TurnEvidence failed;
  addCall(failed, "shell", R"({"command":"make test"})", "[exit: 2]", "failed");
  addCall(failed, "shell", R"({"command":"make check"})", "[exit: 1]", "failed");
  auto got = validateAgainstEvidence("I ran the tests.", &failed);
  ASSERT_THAT(got, SizeIs(1));
  EXPECT_THAT(got[0].hint, EndsWith("but every tool you ran this turn (2) returned an error — the action did "
                                    "not happen"));
  addCall(failed, "shell", R"({"command":"make"})", "[exit: 0]", "succeeded");
  EXPECT_THAT(validateAgainstEvidence("I ran the tests.", &failed), IsEmpty());
}

TEST(ValidateAgainstEvidenceTest, FileChangeNeedsAToolThatCouldMakeIt) {
  TurnEvidence read;
  addCall(read, "file_read", R"({"path":"a.conf"})", "port=80", "succeeded");
  auto got = validateAgainstEvidence("I fixed the config.", &read);
  ASSERT_THAT(got, SizeIs(1));
  EXPECT_EQ(got[0].kind, "action");
  EXPECT_EQ(got[0].marker, "unsupported-file-mutation");
  addCall(read, "edit_file", R"({"path":"a.conf"})", "edited", "succeeded");
  EXPECT_THAT(validateAgainstEvidence("I fixed the config.", &read), IsEmpty());
}

TEST(ValidateAgainstEvidenceTest, LogLinesAndValuesMustComeFromTheTurn) {
  TurnEvidence ev;
  addCall(ev, "shell", R"({"command":"systemctl status gw"})", "active (running)", "succeeded");
  ev.instructions = {"my build id is `build-2024.11`"};

  auto got = validateAgainstEvidence("The log says [gateway] ready.", &ev);
  ASSERT_THAT(got, SizeIs(1));
  EXPECT_EQ(
      got[0].hint,
      "the log-line marker \"[gateway] ready\" appears in your reply but does not appear in any tool_result "
      "from this turn — you can't quote logs you didn't read");
  ev.results["call1"] += "\n[gateway] ready";
  EXPECT_THAT(validateAgainstEvidence("The log says [gateway] ready.", &ev), IsEmpty());

  // The user's own value is evidence; a value nobody produced is not.
  EXPECT_THAT(validateAgainstEvidence("Deployed `build-2024.11`.", &ev), IsEmpty());
  const std::string longValue = "sha256:0123456789abcdef0123456789abcdef0123456789";
  testing::LogCapture log;
  got = validateAgainstEvidence("Pushed `" + longValue + "`.", &ev);
  ASSERT_THAT(got, SizeIs(1));
  EXPECT_EQ(got[0].kind, "quoted-value");
  EXPECT_EQ(got[0].marker, longValue);
  const std::string shown = longValue.substr(0, 40) + "...";
  EXPECT_EQ(got[0].hint,
            "the value `" + shown +
                "` is presented in your reply but does not appear in any tool_result from this turn");
  EXPECT_THAT(log.containing("[verifier] rule3 flag: literal=\"" + shown + "\" absent from 1 tool_result(s)"),
              SizeIs(1));
}

TEST(ValidateAgainstEvidenceTest, ArbitraryBytesAreJustText) {
  // Invalid UTF-8, stray fences and thousands of quoted values: no pattern may fail or stall.
  std::string reply = "\xff\xfe\x80 I ran \xc3";
  for (int i = 0; i < 20000; ++i) reply += " `value" + std::to_string(i) + "-\xe2\x82` \"q\xd7 ";
  reply += "```\xc3 left open";
  TurnEvidence none;
  const auto got = validateAgainstEvidence(reply, &none);
  EXPECT_THAT(kinds(got), ElementsAre("action", "quoted-value"));
  EXPECT_THAT(extractDataLikeQuoted(reply), SizeIs(20000));
}

TEST(ActionMarkerMatchesTest, WholeWordsWithHebrewAffixes) {
  struct Case {
    std::string text;
    std::string marker;
    bool matches;
  };
  const Case cases[] = {
      {"i ran the suite", "I ran ", true},
      {"then i ran.", "I ran ", true},
      {"i ranked the results", "I ran ", false},
      {"הרצתי את הבדיקות", "הרצתי", true},
      {"והרצתי את הבדיקות", "הרצתי", true},
      {"ההרצתי", "הרצתי", true},
      {"הרצתיו שוב", "הרצתי", true},
      {"אהרצתי", "הרצתי", false},
      {"שהרצתיהם", "הרצתי", false},
      {"all ✅ done", "✅ Done", true},
      {"anything", "  ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(actionMarkerMatches(c.text, c.marker), c.matches) << c.text;
}

TEST(ActionMarkerMatchesTest, CacheIsSharedAcrossThreads) {
  std::vector<std::thread> threads;
  std::vector<int> hits(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        hits[t] += actionMarkerMatches("i pinged host" + std::to_string(i % 5),
                                       "i pinged host" + std::to_string(i % 5));
    });
  }
  for (auto& th : threads) th.join();
  for (int h : hits) EXPECT_EQ(h, 50);
  EXPECT_EQ(&actionMarkerRe("(^|[^a-z0-9])x([^a-z0-9]|$)"), &actionMarkerRe("(^|[^a-z0-9])x([^a-z0-9]|$)"));
}

TEST(CheckPatternsTest, AllCompile) {
  std::vector<const re2::RE2*> all = completionContractPatterns();
  for (const auto* p : evidenceVerifierPatterns()) all.push_back(p);
  for (const auto* p : replyCheckPatterns()) all.push_back(p);
  for (const auto* p : all) EXPECT_TRUE(p->ok()) << p->pattern() << ": " << p->error();
}

TEST(DataLikeTest, ValuesThatLookLikeData) {
  struct Case {
    std::string value;
    bool dataLike;
  };
  const Case cases[] = {
      {"a1b2c3d", false},     // 7 bytes
      {"abcdefg1", true},     // a digit
      {"config.yaml", true},  // a full stop
      {"MyService", true},    // both cases
      {"deploy-the_thing", false}, {"DEPLOY_NOW", false},  {"two words1", false},
      {"tab\tvalue1", false},      {"קובץ-ההגדרות", true},  // non-ASCII
  };
  for (const Case& c : cases) EXPECT_EQ(isDataLike(c.value), c.dataLike) << c.value;
}

TEST(DataLikeTest, ScanCollectsInOrderAndStopsAtAnUnclosedQuote) {
  EXPECT_THAT(extractDataLikeQuoted("`v1.2.3-rc1` and ```\n  port=8080\nplain\n```, `v1.2.3-rc1`, `short`"),
              ElementsAre("v1.2.3-rc1", "port=8080"));
  EXPECT_THAT(extractDataLikeQuoted("`abc-1234` then `never-closed-1"), ElementsAre("abc-1234"));
  EXPECT_THAT(extractDataLikeQuoted("```\nport=8080\n"), IsEmpty());
}

TEST(RenderVerificationFeedbackTest, HeaderFollowsTheKinds) {
  EXPECT_EQ(renderVerificationFeedback({}), "");
  const ClaimViolation value{"quoted-value", "abc-1234", "the value `abc-1234` is presented"};
  const std::string one = renderVerificationFeedback({value});
  EXPECT_EQ(
      one,
      "[VERIFICATION FAIL] Your previous reply made claims I could not back with tool evidence from this "
      "turn:\n- the value `abc-1234` is presented\n\n\nThis is an answer-correction pass, not a new "
      "execution request. Answer the latest user message and preserve the relevant explanation. Correct or "
      "qualify unsupported statements using the evidence and conversation already available. Distinguish "
      "historical events and quotations from actions in this turn. Do not resume an old task, run checks, "
      "connect to hosts, or perform changes to satisfy this verifier. Execution tools are disabled during "
      "this correction; reply directly, or use finish_task if available. If the requested work has not "
      "been completed, say what remains instead of claiming success.\n");
  const std::string two = renderVerificationFeedback({value, {"action", "I ran ", "ran nothing"}});
  EXPECT_TRUE(
      two.starts_with("[ACTION-FAIL] Your action claim is not supported by successful execution "
                      "evidence. Do not present it as completed.\n- the value `abc-1234` is presented\n- "
                      "ran nothing\n\n\nThis is an answer-correction pass"));
}

TEST(ConcatenatedResultsTest, ResultThenInputPerCallThenUserMessages) {
  TurnEvidence ev;
  addCall(ev, "shell", "in1", "out1", "succeeded");
  addCall(ev, "grep", "in2", "out2", "failed");
  ev.instructions = {"first", "second"};
  EXPECT_EQ(concatenatedResults(ev), "out1\nin1\nout2\nin2\nfirst\nsecond\n");
}

}  // namespace
}  // namespace kelto
