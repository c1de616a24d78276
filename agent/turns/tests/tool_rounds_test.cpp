// The tool-round budget, its cards, the decision route and the hand-off text, on a real database.
#include "turns/tool_rounds.hpp"

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/json_response.hpp"
#include "core/request_context.hpp"
#include "support/eventually.hpp"
#include "support/recording_writer.hpp"
#include "turns/tests/history_fixture.hpp"
#include "turns/turn_context.hpp"
#include "turns/turn_event.hpp"
#include "turns/turn_start.hpp"

namespace kelto {
namespace {

using testing::eventually;
using testing::makeRequest;
using testing::RecordingWriter;

constexpr const char* kRoundsSession = "webui:rounds";

TEST(ToolRoundBudgetTest, LimitAndThreshold) {
  struct Case {
    int configured, limit, threshold;
  };
  const Case cases[] = {{60, 60, 48}, {7, 7, 6},    {1, 1, 1},      {500, 500, 400},
                        {0, 60, 48},  {-3, 60, 48}, {800, 500, 400}};
  for (const Case& c : cases) {
    ToolRoundBudget b(c.configured);
    EXPECT_EQ(b.limit, c.limit) << c.configured;
    EXPECT_EQ(b.threshold(), c.threshold) << c.configured;
  }
}

// The events a card sink received, safe to read while the turn publishes.
struct CardEvents {
  std::mutex mu;
  std::vector<SSEEvent> events;

  TurnEventSink sink() {
    return [this](SSEEvent ev) {
      std::lock_guard lk(mu);
      events.push_back(std::move(ev));
    };
  }
  std::vector<std::string> statuses() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& ev : events) {
      EXPECT_EQ(ev.type, "tool_round_request");
      out.push_back(ev.roundRequest ? ev.roundRequest->value("status", "") : "(none)");
    }
    return out;
  }
  nlohmann::ordered_json first() {
    std::lock_guard lk(mu);
    return events.empty() || !events[0].roundRequest ? nlohmann::ordered_json() : *events[0].roundRequest;
  }
};

// A non-guard: the route's own checks are what these tests look at; the real guard is webui's.
bool passGuard(http::ResponseWriter&, const http::Request&) { return true; }

class ToolRoundsTest : public testing::HistoryDBTest {
 protected:
  void SetUp() override {
    HistoryDBTest::SetUp();
    auto st = ensureToolRoundRequests(*agentDB());
    ASSERT_TRUE(st) << st.error().text();
    setStandalone(true);
    anchor_ = row(kRoundsSession, "user", "do the work");
  }
  void TearDown() override {
    setTurnLoopHooks({});
    HistoryDBTest::TearDown();
  }

  void setStandalone(bool on) {
    Config c = *config();
    c.standalone = on;
    publishConfig(c);
  }

  Context turnCtx(const Context& parent, const std::string& session = kRoundsSession) {
    return withToolRoundsSink(withSessionKeyValue(parent, session), cards_.sink());
  }

  RecordingWriter decide(const std::string& body, WebUIPostGuard guard = passGuard) {
    http::Request r =
        makeRequest("POST", "/ui/api/tool-round-requests", body, {{"Content-Type", "application/json"}});
    RecordingWriter w;
    uiHandleToolRoundRequests(w, r, guard);
    return w;
  }
  RecordingWriter decide(const std::string& id, const std::string& action) {
    return decide(nlohmann::json{{"id", id}, {"session_key", kRoundsSession}, {"action", action}}.dump());
  }

  // Starts a request on its own thread and waits for its pending card; the card's id.
  std::string startRequest(ToolRoundBudget& budget, const Context& ctx) {
    result_ =
        std::async(std::launch::async, [&budget, ctx] { return budget.request(ctx, "more shell work"); });
    EXPECT_TRUE(eventually([&] { return !cards_.statuses().empty(); }));
    return cards_.first().value("id", "");
  }

  std::string storedStatus(const std::string& id) {
    auto r = rows("SELECT status FROM tool_round_requests WHERE id=?", dbArgs(id));
    return r.empty() ? "(none)" : r[0];
  }

  CardEvents cards_;
  std::future<Result<std::string>> result_;
  std::int64_t anchor_ = 0;
};

TEST_F(ToolRoundsTest, RequestRefusals) {
  std::string hebrew601;
  for (int i = 0; i < 601; ++i) hebrew601 += "ש";
  struct Case {
    const char* name;
    bool standalone;
    bool sink;
    std::string session;
    int used;
    std::string reason;
    std::string want;
  };
  const std::string refusal = "round extensions require the standalone app/web chat";
  const Case cases[] = {
      {"not standalone", false, true, kRoundsSession, 48, "why", refusal},
      {"no card sink", true, false, kRoundsSession, 48, "why", refusal},
      {"no conversation key", true, true, "", 48, "why", refusal},
      {"below the threshold", true, true, kRoundsSession, 47, "why",
       "only 47 of 60 rounds used; extensions become available at 80%"},
      {"blank reason", true, true, kRoundsSession, 48, " \n\t ", "reason must contain 1-600 characters"},
      {"601 letters", true, true, kRoundsSession, 48, hebrew601, "reason must contain 1-600 characters"},
      {"no stored message", true, true, "webui:empty", 48, "why",
       "cannot save the tool-round approval request: sql: no rows in result set"},
  };
  for (const Case& c : cases) {
    setStandalone(c.standalone);
    ToolRoundBudget b(60);
    b.used = c.used;
    Context ctx = withSessionKeyValue(Context::background(), c.session);
    if (c.sink) ctx = withToolRoundsSink(ctx, cards_.sink());
    auto got = b.request(ctx, c.reason);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
  }
  EXPECT_TRUE(cards_.statuses().empty());
  EXPECT_TRUE(rows("SELECT id FROM tool_round_requests").empty());
}

TEST_F(ToolRoundsTest, ApprovalResetsTheBlockAndRepeatsHarmlessly) {
  ToolRoundBudget b(60);
  b.used = 48;
  std::string reason;
  for (int i = 0; i < 600; ++i) reason += "ש";  // 600 letters of two bytes each are allowed
  result_ = std::async(std::launch::async, [&] { return b.request(turnCtx(Context::background()), reason); });
  ASSERT_TRUE(eventually([&] { return !cards_.statuses().empty(); }));
  const nlohmann::ordered_json card = cards_.first();
  const std::string id = card.value("id", "");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(card.value("session_key", ""), kRoundsSession);
  EXPECT_EQ(card.value("after_message_id", 0), anchor_);
  EXPECT_EQ(card.value("used", 0), 48);
  EXPECT_EQ(card.value("limit", 0), 60);
  EXPECT_EQ(card.value("extension", 0), 1);
  EXPECT_EQ(card.value("reason", ""), reason);
  EXPECT_EQ(card.value("status", ""), "pending");
  EXPECT_EQ(storedStatus(id), "pending");  // stored before it was shown

  RecordingWriter w = decide(id, "approve");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), R"({"status":"approved"})"
                      "\n");
  EXPECT_EQ(w.headers().get("Cache-Control"), "no-store");
  auto got = result_.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got,
            "The operator approved another 60 tool rounds. The round counter is now 0/60. Continue from the "
            "existing messages and tool results; do not repeat completed work. All original task scope, "
            "permissions, verification and context limits remain in force.");
  EXPECT_EQ(b.used, 0);
  EXPECT_EQ(b.extensions, 1);
  EXPECT_FALSE(b.declined);
  EXPECT_EQ(cards_.statuses(), (std::vector<std::string>{"pending", "approved"}));
  EXPECT_EQ(storedStatus(id), "approved");

  EXPECT_EQ(decide(id, "approve").status(), 200);
  RecordingWriter again = decide(id, "decline");
  EXPECT_EQ(again.status(), 409);
  EXPECT_EQ(again.body(), R"({"error":"This request has already been resolved"})"
                          "\n");

  EXPECT_EQ(logsContaining("[tool-rounds] session=webui:rounds used=48 limit=60 extension=1 waiting").size(),
            1u);
  EXPECT_EQ(logsContaining("[tool-rounds] session=webui:rounds extension=1 decision=approved").size(), 1u);

  // The next block's card carries the next extension number.
  b.used = 48;
  cards_.events.clear();
  const std::string second = startRequest(b, turnCtx(Context::background()));
  EXPECT_EQ(cards_.first().value("extension", 0), 2);
  EXPECT_EQ(decide(second, "approve").status(), 200);
  ASSERT_TRUE(result_.get());
  EXPECT_EQ(b.extensions, 2);
}

TEST_F(ToolRoundsTest, DeclineIsFinalForTheTurn) {
  ToolRoundBudget b(5);
  b.used = 4;
  const std::string id = startRequest(b, turnCtx(Context::background()));
  EXPECT_EQ(decide(id, "decline").status(), 200);
  auto got = result_.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, toolRoundDeclineText());
  EXPECT_TRUE(got->starts_with("[Tool-round decision: declined]\n"));
  EXPECT_TRUE(b.declined);

  // Later requests answer at once, with no card.
  auto later = b.request(turnCtx(Context::background()), "again");
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, toolRoundDeclineText());
  EXPECT_EQ(rows("SELECT status FROM tool_round_requests"), (std::vector<std::string>{"declined"}));
  EXPECT_EQ(cards_.statuses(), (std::vector<std::string>{"pending", "declined"}));
}

TEST_F(ToolRoundsTest, StoppedTurnCancelsItsCard) {
  ToolRoundBudget b(60);
  b.used = 50;
  CancelableContext turn = withCancel(Context::background());
  const std::string id = startRequest(b, turnCtx(turn.ctx));
  turn.cancel(Error("stopped by the user"));
  auto got = result_.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "context canceled");
  EXPECT_EQ(b.used, 50);
  EXPECT_FALSE(b.declined);
  EXPECT_EQ(storedStatus(id), "cancelled");
  EXPECT_EQ(cards_.statuses(), (std::vector<std::string>{"pending", "cancelled"}));
  RecordingWriter w = decide(id, "approve");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), R"({"error":"This request has already been resolved"})"
                      "\n");

  // Already ended before the card: nothing is stored.
  auto ended = b.request(turnCtx(turn.ctx), "why");
  ASSERT_FALSE(ended);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM tool_round_requests"), (std::vector<std::string>{"1"}));
}

TEST_F(ToolRoundsTest, RouteChecksInOrder) {
  const std::string stale = "0123456789abcdef0123456789abcdef";
  exec("INSERT INTO tool_round_requests VALUES(?,?,?,48,60,1,'r','pending','2026-01-01T00:00:00Z')",
       dbArgs(stale, kRoundsSession, anchor_));
  const std::int64_t gone = row(kRoundsSession, "assistant", "soon removed");
  exec("INSERT INTO tool_round_requests VALUES('orphan',?,?,48,60,1,'r','pending','2026-01-01T00:00:00Z')",
       dbArgs(kRoundsSession, gone));
  exec("DELETE FROM conversations WHERE id=?", dbArgs(gone));
  exec(
      "INSERT INTO tool_round_requests VALUES('unanchored',?,?,48,60,1,'r','pending','2026-01-01T00:00:00Z')",
      dbArgs(kRoundsSession, anchor_ + 1000));

  const auto body = [](const std::string& id, const std::string& action) {
    return nlohmann::json{{"id", id}, {"session_key", kRoundsSession}, {"action", action}}.dump();
  };
  const std::string choose = R"({"error":"Choose approve or decline"})"
                             "\n";
  const std::string notFound = R"({"error":"Request not found in this conversation"})"
                               "\n";
  struct Case {
    const char* name;
    bool standalone;
    std::string body;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {"not standalone", false, body(stale, "approve"), 403,
       R"({"error":"Standalone mode required"})"
       "\n"},
      {"over 4096 bytes", true,
       R"({"id":"x","session_key":"s","action":"approve","pad":")" + std::string(4100, 'p') + "\"}", 400,
       choose},
      {"not an object", true, R"(["approve"])", 400, choose},
      {"not JSON", true, "approve", 400, choose},
      {"another key", true, R"({"id":"x","session_key":"s","action":"approve","why":1})", 400, choose},
      {"trailing data", true, body(stale, "approve") + "{}", 400, choose},
      {"another action", true, body(stale, "cancel"), 400, choose},
      {"action not a string", true, R"({"id":"x","session_key":"s","action":1})", 400, choose},
      {"unknown id", true, body("ffffffffffffffffffffffffffffffff", "approve"), 404, notFound},
      {"other conversation", true,
       nlohmann::json{{"id", stale}, {"session_key", "webui:other"}, {"action", "approve"}}.dump(), 404,
       notFound},
      {"anchor deleted with its card", true, body("orphan", "approve"), 404, notFound},
      {"anchor gone", true, body("unanchored", "approve"), 404, notFound},
      {"pending without a waiting turn", true, body(stale, "decline"), 409,
       R"({"error":"This turn is no longer waiting. Continue the conversation with a new message."})"
       "\n"},
  };
  for (const Case& c : cases) {
    setStandalone(c.standalone);
    RecordingWriter w = decide(c.body);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(w.body(), c.want) << c.name;
    EXPECT_EQ(w.headers().get("Cache-Control"), "no-store") << c.name;
  }
  EXPECT_EQ(storedStatus(stale), "pending");
  EXPECT_EQ(storedStatus("orphan"), "(none)");

  // The guard answers by itself and nothing is read after it.
  setStandalone(true);
  bool guarded = false;
  RecordingWriter w = decide(body(stale, "approve"), [&](http::ResponseWriter& out, const http::Request&) {
    guarded = true;
    jsonError(out, 403, "same-origin JSON request required");
    return false;
  });
  EXPECT_TRUE(guarded);
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.headers().get("Cache-Control"), "no-store");
}

TEST_F(ToolRoundsTest, SchemaMarksPendingInterruptedAndListsAnchoredCards) {
  const std::int64_t later = row(kRoundsSession, "assistant", "later");
  const std::int64_t gone = row(kRoundsSession, "assistant", "gone");
  const auto card = [&](const char* id, std::int64_t msg, int ext, const char* status) {
    exec("INSERT INTO tool_round_requests VALUES(?,?,?,48,60,?,'r',?,'2026-01-01T00:00:00Z')",
         dbArgs(id, kRoundsSession, msg, static_cast<std::int64_t>(ext), status));
  };
  card("c", later, 3, "pending");
  card("b", anchor_, 2, "approved");
  card("a", anchor_, 1, "pending");
  card("g", gone, 4, "pending");
  card("x", anchor_ + 1000, 5, "declined");
  exec("DELETE FROM conversations WHERE id=?", dbArgs(gone));

  // A second start: the step runs again and no card stays pending.
  auto st = ensureToolRoundRequests(*agentDB());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(rows("SELECT id||':'||status FROM tool_round_requests ORDER BY id"),
            (std::vector<std::string>{"a:interrupted", "b:approved", "c:interrupted", "x:declined"}));

  auto listed = listToolRoundRequests(kRoundsSession);
  ASSERT_TRUE(listed) << listed.error().text();
  std::vector<std::string> ids;
  for (const auto& r : *listed) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ((*listed)[2].afterMessageID, later);
  EXPECT_EQ((*listed)[2].extension, 3);
  EXPECT_EQ(dumpJSON(toolRoundRequestJSON((*listed)[0])),
            R"({"id":"a","session_key":"webui:rounds","after_message_id":)" + std::to_string(anchor_) +
                R"(,"used":48,"limit":60,"extension":1,"reason":"r","status":"interrupted",)"
                R"("created_at":"2026-01-01T00:00:00Z"})");
}

// A decision and a Stop on one card: exactly one of them is stored, published and answered.
TEST_F(ToolRoundsTest, DecisionRacesStop) {
  for (int i = 0; i < 200; ++i) {
    cards_.events.clear();
    ToolRoundBudget b(5);
    b.used = 4;
    CancelableContext turn = withCancel(Context::background());
    const std::string id = startRequest(b, turnCtx(turn.ctx));
    ASSERT_FALSE(id.empty());
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::thread stopper([&] {
      start.wait();
      // The decision reads the database first; staggering the stop lets either side win.
      std::this_thread::sleep_for(std::chrono::microseconds((i % 20) * 150));
      turn.cancel(Error("stopped by the user"));
    });
    int answered = 0;
    std::thread decider([&] {
      start.wait();
      answered = decide(id, "approve").status();
    });
    go.set_value();
    stopper.join();
    decider.join();
    auto got = result_.get();

    const std::string stored = storedStatus(id);
    const std::vector<std::string> published = cards_.statuses();
    ASSERT_EQ(published.size(), 2u) << i;
    EXPECT_EQ(published[0], "pending");
    ASSERT_TRUE(stored == "approved" || stored == "cancelled") << stored;
    EXPECT_EQ(published[1], stored) << i;
    EXPECT_EQ(answered == 200, stored == "approved") << i << " " << answered;
    EXPECT_EQ(got.has_value(), stored == "approved") << i;
    if (got) {
      EXPECT_EQ(b.extensions, 1);
    }
  }
}

TEST_F(ToolRoundsTest, HandoffWithoutHistoryOrWork) {
  EXPECT_EQ(
      toolRoundHandoff(kRoundsSession),
      "Tool-round extension declined. Work is paused; no further tools or model requests will run in this "
      "turn.\n\nReview Tasks and the saved execution history before resuming. Do not repeat completed "
      "actions automatically.");
}

TEST_F(ToolRoundsTest, HandoffShowsRecentStepsAndTheCheckpoint) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 15; ++i)
    ids.push_back(step(kRoundsSession, anchor_, i % 2 ? "shell" : "file_read", "{}",
                       i == 14 ? "failed" : "succeeded", "ok"));
  TurnLoopHooks hooks;
  hooks.currentWork = [](const std::string& key) -> std::optional<CurrentWork> {
    if (key != kRoundsSession) return std::nullopt;
    CurrentWork w;
    w.id = 7;
    for (int i = 1; i <= 14; ++i) w.remaining.push_back("item " + std::to_string(i));
    w.remaining[1] = "deploy with password=hunter2";
    w.nextAction = "run " + std::string(700, 'z');
    return w;
  };
  setTurnLoopHooks(hooks);

  const std::string text = toolRoundHandoff(kRoundsSession);
  std::string want =
      "Tool-round extension declined. Work is paused; no further tools or model requests will run in this "
      "turn.\n\nRecent recorded tool outcomes (not proof that the entire task is complete):\n";
  for (int i = 3; i < 15; ++i)
    want += "- #" + std::to_string(ids[i]) + " · " + (i % 2 ? "shell" : "file_read") + " · " +
            (i == 14 ? "failed" : "succeeded") + "\n";
  want +=
      "\nRemaining in the last saved checkpoint (may predate recent tools):\n- item 1\n- deploy with "
      "password=[REDACTED]\n";
  for (int i = 3; i <= 10; ++i) want += "- item " + std::to_string(i) + "\n";
  ASSERT_TRUE(text.starts_with(want)) << text;
  const std::string rest = text.substr(want.size());
  const std::string label = "\nSaved next action: ";
  ASSERT_TRUE(rest.starts_with(label + "run ")) << rest;
  const std::size_t end = rest.find("\n\nReview");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(rest.substr(label.size(), end - label.size()),
            boundExecutionText("run " + std::string(700, 'z'), 600));
  EXPECT_TRUE(
      rest.ends_with("\n\nReview Tasks and the saved execution history before resuming. Do not repeat "
                     "completed actions automatically."));
}

TEST_F(ToolRoundsTest, HandoffReportsUnreadableHistory) {
  exec("DROP TABLE conversation_tool_steps");
  const std::string text = toolRoundHandoff(kRoundsSession);
  EXPECT_NE(text.find("\nExecution history could not be read. Review Tasks and verify current state before "
                      "resuming.\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace kelto
