// The automatic threshold, the loop budget levels, the tool-result budget and its cut, the
// overflow texts and which turns the runtime started.
#include "turns/compaction_budget.hpp"

#include <gtest/gtest.h>

#include "turns/tests/compaction_fixture.hpp"
#include "turns/turn_event.hpp"

namespace kelto::testing {
namespace {

// Pins the figures that decide when a conversation is compacted, when a running turn is warned and
// how much of a tool result is kept, then runs a due compaction through failure and success. The
// thresholds are read from the published configuration, so a test calls window() before the check
// that depends on it. Token calibration and cache hits are remembered per conversation and outlive
// a single check, which is why tests use separate keys or reset them.
class CompactionBudgetTest : public CompactionDBTest {
 protected:
  // Starts from a copy of the current configuration, so other settings survive. Leaving out
  // triggerPercent sets it to 0, which selects the built-in threshold of 55 percent.
  void window(int tokens, int triggerPercent = 0) {
    Config c = *config();
    c.contextWindow = tokens;
    c.compactTriggerPercent = triggerPercent;
    publishConfig(c);
  }
};

TEST_F(CompactionBudgetTest, AutomaticThresholdAndCacheAwareness) {
  // The configured percentage is held between 30 and 85, so 20 gives 0.30 and 95 gives 0.85. A
  // cache hit moves the threshold up, from 55 to 65 and from 60 to 67 percent; at 70 it changes
  // nothing and cacheAware stays false.
  struct Case {
    int percent;
    bool cacheHit;
    double automatic;
    bool cacheAware;
  } cases[] = {{20, false, 0.30, false}, {95, false, 0.85, false}, {0, false, 0.55, false},
               {0, true, 0.65, true},    {60, true, 0.67, true},   {70, true, 0.70, false}};
  for (const Case& c : cases) {
    window(24000, c.percent);
    // Clears the hit remembered for "t" by an earlier case, which would otherwise raise the
    // threshold of the next.
    resetTokenMemoriesForTesting();
    if (c.cacheHit) rememberCacheHit("t", 100, 0, 900);
    const CompactTrigger t = compactTriggerFor("t");
    EXPECT_DOUBLE_EQ(t.automatic, c.automatic) << c.percent << " " << c.cacheHit;
    EXPECT_EQ(t.cacheAware, c.cacheAware) << c.percent << " " << c.cacheHit;
  }
}

TEST_F(CompactionBudgetTest, LoopBudgetLevels) {
  window(100000);
  // With a window of 100,000 the levels begin at 72 and 88 percent, and the boundary value itself
  // already belongs to the higher level.
  struct Case {
    std::int64_t used, level;
  } cases[] = {{71999, 0}, {72000, 1}, {87999, 1}, {88000, 2}};
  for (const Case& c : cases) {
    const LoopBudget b = checkLoopBudget({}, c.used);
    EXPECT_EQ(b.level, c.level) << c.used;
    EXPECT_EQ(b.used, c.used);
    EXPECT_EQ(b.window, 100000);
  }
  // The conversation's calibration scales the estimate.
  recordTokenCalibration("cal", 200, 100);
  // 200 tokens reported for 100 estimated give a factor of 2, so 40,000 becomes 80,000, which lies
  // between the two boundaries.
  EXPECT_EQ(checkLoopBudget({}, 40000, "cal").used, 80000);
  EXPECT_EQ(checkLoopBudget({}, 40000, "cal").level, 1);
}

TEST_F(CompactionBudgetTest, ToolResultBudgetAndItsCut) {
  window(200000);
  // The room is measured up to 88 percent of the window: 176,000 - 150,000 = 26,000 tokens, or
  // 104,000 bytes at four bytes each. At 180,000 used no room is left and the floor of 8,000 bytes
  // applies.
  EXPECT_EQ(toolResultByteBudget(150000), 104000);
  EXPECT_EQ(toolResultByteBudget(180000), 8000);
  EXPECT_EQ(toolResultByteBudget(0), 40000 * 4);  // at most a fifth of the window

  const std::string result(10000, 'r');
  EXPECT_EQ(truncateToolResultByTokens(result, 180000),
            std::string(8000, 'r') + "\n... (truncated by context budget: kept first ~2000 tokens of ~2500 total)");
  EXPECT_EQ(truncateToolResultByTokens("short", 180000), "short");
  // A character across the cut is left out whole.
  std::string hebrew = std::string(7999, 'r') + "שלום" + std::string(3000, 'r');
  const std::string cut = truncateToolResultByTokens(hebrew, 180000);
  EXPECT_TRUE(cut.starts_with(std::string(7999, 'r') + "\n... (truncated")) << cut.substr(7990, 40);
  EXPECT_TRUE(validUTF8(cut));
}

TEST(ContextLengthError, OnlyTheProvidersOverflowTexts) {
  struct Case {
    const char* text;
    bool overflow;
  } cases[] = {
      {"prompt is too long: 200001 tokens > 200000 maximum", true},
      {"PROMPT IS TOO LONG", true},
      {"400: context_length_exceeded", true},
      {"This model's maximum context length is 8192 tokens", true},
      {"Input is too long for requested model.", true},
      {"input exceeds the model's context limit", true},
      {"request exceeds the context window", true},
      {"invalid context_length parameter", true},
      {"File name too long", false},
      {"414 Request-URI Too Long", false},
      {"header too long", false},
      {"", false},
  };
  // Case does not matter, but "too long" alone is not enough: taking a file name or URI error for
  // an overflow would compact a history that was not the cause.
  for (const Case& c : cases) EXPECT_EQ(isContextLengthError(c.text), c.overflow) << c.text;
}

TEST_F(CompactionBudgetTest, TurnsTheRuntimeStarted) {
  struct Case {
    const char* session;
    const char* queueID;
    bool runtime;
  } cases[] = {{"webui:a", "", false},          {"webui:a", "work:7", true},       {"webui:a", "cycle:2", true},
               {"webui:a", "goal-1", true},     {"webui:a", "goal", false},        {"webui:a", "schedule-3", true},
               {"webui:a", "delegate:x", true}, {"webui:a", "session-message:1", false},
               {"subagent:c", "", true}};
  // The prefix needs its separator, so "goal-1" counts and "goal" does not. A subagent's
  // conversation counts even with an empty queue id, while a message from another conversation
  // does not.
  for (const Case& c : cases) EXPECT_EQ(runtimeStartedTurn(c.session, c.queueID), c.runtime) << c.queueID;
  // Without a process_runs table nothing is a process run; with a row its conversation is.
  EXPECT_FALSE(sessionIsProcessRun("run:1"));
  exec("CREATE TABLE process_runs (id INTEGER PRIMARY KEY, session_key TEXT)");
  exec("INSERT INTO process_runs(session_key) VALUES('run:1')");
  // The queue id is empty, so only the row in process_runs can make this a runtime turn.
  EXPECT_TRUE(runtimeStartedTurn("run:1", ""));
  EXPECT_FALSE(sessionIsProcessRun("run:2"));
}

TEST(BudgetWarning, PercentOfTheWindow) {
  const std::string text = renderBudgetWarning(75000, 100000);
  EXPECT_TRUE(text.starts_with("[context-budget-warning] This turn has consumed ~75% of the model context window "
                               "(75000 / 100000 tokens). Pause further execution at this safe boundary."))
      << text;
  EXPECT_TRUE(text.ends_with("do not retry an exhausted tool merely because context was compacted."));
  EXPECT_NE(text.find("provide the verified final answer. The runtime can also compact in place"), std::string::npos);
  // A window of 0 allows no division, so the warning reports the window as full.
  EXPECT_NE(renderBudgetWarning(5, 0).find("~100%"), std::string::npos);
}

TEST_F(CompactionBudgetTest, DueCompactionPublishesItsEventsAndAFailureKeepsTheHistory) {
  seed("due", 12, 2000);  // ~6,000 tokens of a 10,000-token window
  // About 60 percent used lies above the automatic threshold of 55 percent and below the urgent
  // one, which is what separates the two calls that follow.
  window(10000);
  std::vector<std::string> events;
  const TurnEventSink sink = [&](SSEEvent ev) { events.push_back(ev.status + "|" + ev.content); };
  // A person's turn waits for the urgent threshold; runtime work compacts at the automatic one.
  compactBeforeTurn(bg_, "due", "", sink, 0);
  EXPECT_TRUE(events.empty());
  onSummary_ = [](std::size_t) -> Result<std::string> { return fail("down"); };
  compactBeforeTurn(bg_, "due", "schedule-1", sink, 0);
  EXPECT_EQ(events, (std::vector<std::string>{"running|", "failed|Context compaction failed. The original history was kept."}));
  // The twelve rows are all still there, so a summary that fails costs no history.
  EXPECT_EQ(one("SELECT COUNT(*) FROM conversations WHERE session_key='due'"), "12");
  events.clear();
  onSummary_ = {};
  // The failed attempt changed nothing, so the conversation is still over the automatic threshold.
  // After a turn that threshold is enough, without a runtime queue id.
  EXPECT_TRUE(compactAfterTurnIfDue(bg_, "due", sink));
  EXPECT_EQ(events, (std::vector<std::string>{"running|", "done|"}));
  EXPECT_FALSE(logsContaining("[context-budget] smart compaction: ").empty());
}

}  // namespace
}  // namespace kelto::testing
