// The context tools: the refusals in their order, the meter with and without the turn's figures,
// the threshold rule, and what the end of the turn does with the requests.
#include "tools/context_tools.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/request_context.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "session/session_prefs.hpp"
#include "session/session_schema.hpp"
#include "tools/tool_catalogue.hpp"
#include "turns/token_estimates.hpp"
#include "turns/turn_event.hpp"

namespace kelto {
namespace {

using json = nlohmann::json;

// Drives the context tools the way a turn does: executeContextTool answers at once and at most
// marks the shared SessionContextTurn, and compactAfterAnswer later acts on those marks or drops
// them. The fixture hands turn_ to the tools through the Context as a shared pointer, so marks
// left by a call can be read back directly. Config, token estimates and session preferences live
// outside the fixture; SetUp puts in known values, and TearDown clears what the tests may have
// left in the caches and the hook.
class ContextToolsTest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(openDB());
    ASSERT_NO_FATAL_FAILURE(prepareBaseTables());
    Config c = *config();
    c.anthropicModel = "fake-1";
    // A round window keeps the percentages easy to follow: 1000 tokens are one percent.
    c.contextWindow = 100000;
    c.agentType = "";
    publishConfig(c);
    // The history is always empty here, so the fallback estimate needs no stored messages.
    setTokenEstimateHooks({.modelHistory = [](const Context&, const std::string&) -> Result<std::vector<Message>> {
      return std::vector<Message>{};
    }});
    // The turn has to name the same session as ctx(), otherwise the tools take it for another
    // conversation's turn.
    turn_->session = "webui:a";
    turn_->model = "fake-1";
  }
  void TearDown() override {
    resetSessionPrefsCacheForTesting();
    setTokenEstimateHooks({});
    resetTokenMemoriesForTesting();
    AgentDBTest::TearDown();
  }

  // With withTurn false the Context still names the conversation but carries no turn, the case in
  // which maintenance is refused.
  Context ctx(bool withTurn = true) const {
    Context c = withSessionKeyValue(Context::background(), "webui:a");
    return withTurn ? withSessionContextTurn(c, turn_) : c;
  }
  Result<json> call(std::string_view tool, std::string_view input, bool withTurn = true) {
    auto r = executeContextTool(ctx(withTurn), tool, input);
    if (!r) return fail(r.error());
    return parseJSON(*r);
  }
  // An accepted call gives a text that equals no refusal, so a row that passes by mistake shows
  // the tool's answer in the failure.
  std::string refusal(std::string_view tool, std::string_view input, bool withTurn = true) {
    auto r = executeContextTool(ctx(withTurn), tool, input);
    return r ? "accepted: " + *r : r.error().text();
  }

  std::shared_ptr<SessionContextTurn> turn_ = std::make_shared<SessionContextTurn>();
};

TEST_F(ContextToolsTest, DefinitionsAreClosedAndAbsentForHermes) {
  const auto defs = contextToolDefinitions();
  ASSERT_EQ(defs.size(), 3u);
  EXPECT_EQ(defs[0].name, "reset_context");
  // The const leaves true as the one value the schema admits for confirm, and the closed object
  // admits no other field.
  EXPECT_EQ(defs[0].inputSchema,
            (json{{"type", "object"},
                  {"properties", {{"confirm", {{"type", "boolean"}, {"const", true}}}}},
                  {"required", {"confirm"}},
                  {"additionalProperties", false}}));
  EXPECT_EQ(defs[1].name, "context_usage");
  EXPECT_EQ(defs[2].name, "compact_context");
  EXPECT_EQ(defs[2].inputSchema["properties"]["if_usage_above_percent"]["maximum"], 100);
  Config c = *config();
  c.agentType = "hermes";
  publishConfig(c);
  // The agent type both hides the definitions and refuses a direct call, so a tool name remembered
  // by the model does not get through either.
  EXPECT_TRUE(contextToolDefinitions().empty());
  EXPECT_EQ(refusal("context_usage", "{}"), "Context tools require a supported conversation on this agent");
}

TEST_F(ContextToolsTest, RefusesBadInputInOrderAndMarksNothing) {
  const std::string threshold(
      "if_usage_above_percent must be between 0 and 100 and is only accepted by compact_context");
  // The rows go from the outer form inwards: one whole JSON object, known fields, their types, the
  // threshold, then confirm. compact_context is refused even with confirm=false, so it is the
  // presence of the field that counts, not its value.
  const struct {
    std::string_view tool, input, want;
  } cases[] = {
      {"context_usage", "[]", "Expected a JSON object"},
      {"context_usage", "  7", "Expected a JSON object"},
      {"context_usage", "{} {}", "Expected one JSON object"},
      {"compact_context", R"({"if_usage_above_percent":5} x)", "Expected one JSON object"},
      {"context_usage", R"({"extra":1})", "json: unknown field \"extra\""},
      {"reset_context", R"({"confirm":"yes"})", "json: cannot unmarshal string into field \"confirm\" of type bool"},
      {"compact_context", R"({"if_usage_above_percent":-1})", threshold},
      {"compact_context", R"({"if_usage_above_percent":100.5})", threshold},
      {"context_usage", R"({"if_usage_above_percent":10})", threshold},
      {"reset_context", R"({"confirm":true,"if_usage_above_percent":10})", threshold},
      {"reset_context", R"({"confirm":false})", "reset_context requires confirm=true and explicit user intent"},
      {"reset_context", "{}", "reset_context requires confirm=true and explicit user intent"},
      {"context_usage", R"({"confirm":true})", "confirm is only accepted by reset_context"},
      {"compact_context", R"({"confirm":false})", "confirm is only accepted by reset_context"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.tool, c.input), c.want) << c.tool << " " << c.input;
  // The tools share turn_ through the whole table, so one check after the loop covers the rows
  // together.
  EXPECT_FALSE(turn_->requested);
  EXPECT_FALSE(turn_->resetRequested);
}

TEST_F(ContextToolsTest, WithoutTheTurnsStateOnlyTheMeterAnswers) {
  // Reading the meter needs no turn; its figure then comes from the history estimate.
  auto meter = call("context_usage", "{}", false);
  ASSERT_TRUE(meter) << meter.error().text();
  EXPECT_EQ((*meter)["session"], "webui:a");
  EXPECT_EQ((*meter)["window_tokens"], 100000);
  EXPECT_EQ((*meter)["usage_source"], "history_estimate");
  EXPECT_EQ((*meter)["compaction"]["mode"], "smart");
  EXPECT_EQ((*meter)["compact_requested"], false);
  const std::string notThisTurn = "Context maintenance must be requested from this conversation's active turn";
  EXPECT_EQ(refusal("compact_context", "{}", false), notThisTurn);
  EXPECT_EQ(refusal("reset_context", R"({"confirm":true})", false), notThisTurn);
  // A turn that belongs to another conversation is refused with the same text as no turn at all.
  turn_->session = "webui:other";
  EXPECT_EQ(refusal("compact_context", "{}"), notThisTurn);
}

TEST_F(ContextToolsTest, TheTurnsFiguresWinAndTheThresholdIsStrict) {
  // As long as promptTokens is not set, the turn's own estimate is the figure used.
  turn_->estimatedTokens = 25000;
  auto meter = call("context_usage", "{}");
  ASSERT_TRUE(meter);
  EXPECT_EQ((*meter)["used_tokens"], 25000);
  EXPECT_EQ((*meter)["usage_source"], "request_estimate");

  // The tokens of the last model request win over the estimate of 25000. 30000 of 100000 is
  // exactly 30.0 percent, which is not above 30, so the call succeeds but marks nothing.
  turn_->promptTokens = 30000;
  auto skipped = call("compact_context", R"({"if_usage_above_percent":30})");
  ASSERT_TRUE(skipped) << skipped.error().text();
  EXPECT_EQ((*skipped)["status"], "skipped");
  EXPECT_EQ((*skipped)["context"]["usage_source"], "last_model_request");
  EXPECT_EQ((*skipped)["context"]["used_percent"], 30.0);
  EXPECT_FALSE(turn_->requested);

  // 30100 tokens are 30.1 percent, just past the threshold, so now the request is queued.
  turn_->promptTokens = 30100;
  auto queued = call("compact_context", R"({"if_usage_above_percent":30})");
  ASSERT_TRUE(queued);
  EXPECT_EQ((*queued)["status"], "queued");
  EXPECT_EQ((*queued)["context"]["compact_requested"], true);
  // A later call whose threshold is above the meter keeps the request standing.
  auto again = call("compact_context", R"({"if_usage_above_percent":99})");
  ASSERT_TRUE(again);
  // 30.1 is below 99, so this call alone would have been skipped; the earlier mark decides.
  EXPECT_EQ((*again)["status"], "queued");
  EXPECT_TRUE(turn_->requested);

  auto reset = call("reset_context", R"({"confirm":true})");
  ASSERT_TRUE(reset);
  EXPECT_EQ((*reset)["status"], "queued");
  // Unlike compact_context, a reset answers without the meter.
  EXPECT_FALSE(reset->contains("context"));
  EXPECT_TRUE(turn_->resetRequested);
}

TEST_F(ContextToolsTest, AutoCompactOffRefusesTheCompaction) {
  // The preference columns have to exist before the insert below names auto_compact.
  ensureSessionPrefsColumns(*agentDB());
  // The lock table is left empty, so no template lock applies to this conversation.
  ASSERT_NO_FATAL_FAILURE(
      exec("CREATE TABLE session_template_locks (session_key TEXT PRIMARY KEY, policy TEXT NOT NULL)"));
  ASSERT_NO_FATAL_FAILURE(exec("INSERT INTO session_meta(session_key, auto_compact) VALUES('webui:a', 0)"));
  // The row was written with plain SQL, so a value remembered from before would hide it.
  resetSessionPrefsCacheForTesting();
  EXPECT_EQ(refusal("compact_context", "{}"),
            "Automatic compaction is off for this conversation; compact manually or enable Auto compact before "
            "continuing with a fresh context");
}

TEST_F(ContextToolsTest, TheEndOfTheTurnDropsRequestsOfTurnsWithoutAnAnswer) {
  std::vector<SSEEvent> events;
  const TurnEventSink sink = [&](SSEEvent ev) { events.push_back(std::move(ev)); };
  EXPECT_FALSE(compactAfterAnswer(ctx(), *turn_, "answer", sink));  // nothing asked

  // The mark is set anew in each round because compactAfterAnswer clears it even when it does
  // nothing else.
  for (const char* outcome : {"interrupted", "failed", "blocked", "needs_input"}) {
    turn_->requested = true;
    EXPECT_FALSE(compactAfterAnswer(ctx(), *turn_, outcome, sink)) << outcome;
    EXPECT_FALSE(turn_->requested) << outcome;
  }
  // A cancelled Context drops the request although the outcome is "answer"; the mark here is a
  // reset, so both kinds of request are covered.
  const CancelableContext stopped = withCancel(ctx());
  stopped.cancel();
  turn_->resetRequested = true;
  EXPECT_FALSE(compactAfterAnswer(stopped.ctx, *turn_, "answer", sink));
  EXPECT_FALSE(turn_->resetRequested);
  // Dropped requests are silent: none of the calls above sent a running or failed event.
  EXPECT_TRUE(events.empty());
}

TEST_F(ContextToolsTest, AToolRemovedDuringTheTurnFailsTheMaintenance) {
  // Access is looked up again at the end of the turn, so a tool that was switched off after its
  // call must not take effect.
  ASSERT_NO_FATAL_FAILURE(exec("INSERT OR REPLACE INTO permissions(tool_name, allowed) VALUES('compact_context', 0)"));
  std::vector<SSEEvent> events;
  turn_->requested = true;
  EXPECT_FALSE(compactAfterAnswer(ctx(), *turn_, "answer", [&](SSEEvent ev) { events.push_back(std::move(ev)); }));
  // The running event has already gone out when the refusal comes, so a failed one has to follow
  // it.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].status, "running");
  EXPECT_EQ(events[1].status, "failed");
  EXPECT_EQ(events[1].content, "Requested context maintenance failed. The original history and final answer were kept.");
  // The event carries a general text; the exact reason goes to the log, once.
  EXPECT_EQ(logsContaining("[context-tool] session=webui:a compaction failed: Context maintenance tool access was "
                           "disabled before the end of the turn")
                .size(),
            1u);
}

TEST_F(ContextToolsTest, AResetAskedBesideACompactionWins) {
  // With reset_context turned off, a turn that asked for both fails on the reset's access check;
  // the compaction alone would have been judged on its own.
  ASSERT_NO_FATAL_FAILURE(exec("INSERT OR REPLACE INTO permissions(tool_name, allowed) VALUES('reset_context', 0)"));
  std::vector<SSEEvent> events;
  turn_->requested = true;
  turn_->resetRequested = true;
  EXPECT_FALSE(compactAfterAnswer(ctx(), *turn_, "answer", [&](SSEEvent ev) { events.push_back(std::move(ev)); }));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].status, "failed");
  // The failure clears both marks, so neither request is carried over.
  EXPECT_FALSE(turn_->requested);
  EXPECT_FALSE(turn_->resetRequested);
  EXPECT_EQ(logsContaining("Context maintenance tool access was disabled").size(), 1u);

  // The compaction alone is not held back by the reset's access.
  events.clear();
  turn_->requested = true;
  (void)compactAfterAnswer(ctx(), *turn_, "answer", [&](SSEEvent ev) { events.push_back(std::move(ev)); });
  // The log still holds the line from the first half, so a count that stays at 1 means the second
  // call added none. How that compaction ends is not checked here.
  EXPECT_EQ(logsContaining("Context maintenance tool access was disabled").size(), 1u);
}

}  // namespace
}  // namespace kelto
