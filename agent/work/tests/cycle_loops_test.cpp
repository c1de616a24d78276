// Cycle loops: finish_cycle's input and save rules, the turn-end hook's failure count, start-up
// recovery, the controls and the dispatcher's choice of due loops.
#include <mutex>

#include <gmock/gmock.h>

#include "core/db/database.hpp"
#include "session/user_inputs.hpp"
#include "support/eventually.hpp"
#include "turns/live_turn.hpp"
#include "turns/message_queue.hpp"
#include "turns/turn_context.hpp"
#include "turns/turn_control.hpp"
#include "turns/turn_schema.hpp"
#include "turns/turn_start.hpp"
#include "work/cycle_loops.hpp"
#include "work/work_tools.hpp"
#include "work_fixture.hpp"

namespace kelto::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class CycleLoopTest : public WorkDBTest {
 protected:
  void SetUp() override {
    WorkDBTest::SetUp();
    if (IsSkipped()) return;
    for (auto step : {ensureMessageQueue, ensureSessionTemplates, ensureTemplateMessages, ensureUserInputTable,
                      ensureCycleLoops}) {
      auto st = step(*agentDB());
      ASSERT_TRUE(st) << st.error().text();
    }
    for (const char* key : {"K", "L", "M"}) exec("INSERT INTO session_meta(session_key) VALUES(?)", dbArgs(key));
  }
  void TearDown() override {
    forgetLiveTurn("K");
    WorkDBTest::TearDown();
  }

  Result<FinishCycleResult> save(const std::string& input, bool held = false, const std::string& session = "K") {
    return saveFinishCycle(bg_, session, input, held, nullptr);
  }
  void start(const std::string& session = "K") {
    auto r = save(R"({"summary":"s","instructions":"watch","next_in":"90s","state":{"n":1}})", false, session);
    ASSERT_TRUE(r) << r.error().text();
  }
  std::string loop(const std::string& session = "K") {
    auto r = rows("SELECT status||'|'||reason||'|'||cycle_no||'|'||failures FROM cycle_loops WHERE session_key=?",
                  dbArgs(session));
    return r.empty() ? "" : r.front();
  }
  std::string field(std::string_view column, const std::string& session = "K") {
    return rows(fmt::format("SELECT {} FROM cycle_loops WHERE session_key=?", column), dbArgs(session)).at(0);
  }

  // A registered turn of K that published the events, then the turn-end hook.
  void endTurnWith(const std::vector<SSEEvent>& events) {
    auto reg = registerTurn("K", RefuseRunning::kNo);
    ASSERT_TRUE(reg) << reg.error().text();
    for (const SSEEvent& ev : events) reg->turn->publish(ev);
    finishCycleTurn(*reg->turn);
    reg->turn->finishWithExecution(LiveTurn::RunHooks::kNo);
    forgetLiveTurn("K");
  }
};

class CycleLoopBackendTest : public OnEachDBBackend<CycleLoopTest> {};

TEST(CycleInterval, AcceptsOneMinuteToOneWeek) {
  struct Case {
    std::string_view text;
    std::int64_t seconds;  // 0: refused
    std::string_view error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"1m", 60, ""},
           {" 90s ", 90, ""},
           {"168h", 604800, ""},
           {"59s", 0, "between 1m and 168h"},
           {"168h1s", 0, "between 1m and 168h"},
           {"-5m", 0, "between 1m and 168h"},
           {"5", 0, "is not a duration"},
           {"", 0, "next_in is required unless stop is true"},
       }) {
    auto d = parseCycleInterval(c.text);
    if (c.seconds > 0) {
      ASSERT_TRUE(d) << c.text << ": " << d.error().text();
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*d).count(), c.seconds) << c.text;
    } else {
      ASSERT_FALSE(d) << c.text;
      EXPECT_THAT(d.error().text(), HasSubstr(c.error)) << c.text;
    }
  }
}

TEST(FinishCycleInput, IsStrictAndKeepsStateAsWritten) {
  auto in = decodeFinishCycleInput(R"({"Summary":"s","STATE": {"b" : 1,"a":[2]} ,"stop":false})");
  ASSERT_TRUE(in) << in.error().text();
  EXPECT_EQ(in->summary, "s");
  EXPECT_EQ(in->state, std::optional<std::string>(R"({"b" : 1,"a":[2]})"));

  auto none = decodeFinishCycleInput(R"({"summary":"s","state":null})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->state);

  for (std::string_view bad : {R"({"summary":"s","extra":1})", R"({"summary":1})", R"({"stop":"yes"})", "[1]", "{"}) {
    auto r = decodeFinishCycleInput(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().text(), StartsWith("finish_cycle: ")) << bad;
  }
  EXPECT_EQ(decodeFinishCycleInput(R"({"summary":"s","extra":1})").error().text(),
            "finish_cycle: json: unknown field \"extra\"");
}

TEST(CycleReceipt, NamesTheCycleAndTheInterval) {
  EXPECT_EQ(cycleReceiptText(1, std::chrono::seconds(90), "s"), "⟲ cycle 1 · next 1m30s\ns");
}

TEST_P(CycleLoopBackendTest, SavesCarryStateUntilReplaced) {
  auto first = save(R"({"summary":"s","next_in":"90s"})");
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().text(), HasSubstr("instructions are required when starting a loop"));
  EXPECT_EQ(loop(), "");

  const std::int64_t now = workNow();
  auto started = save(R"({"summary":"s","instructions":"watch","next_in":"90s","state":{"n":1}})");
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(started->receipt, "⟲ cycle 1 · next 1m30s\ns");
  EXPECT_EQ(loop(), "waiting||1|0");
  EXPECT_EQ(field("interval_seconds||'|'||next_at||'|'||name"), fmt::format("90|{}|Cycle loop", now + 90));

  ASSERT_TRUE(save(R"({"summary":"t","next_in":"2m","state":null})"));
  EXPECT_EQ(field("state||'|'||instructions||'|'||cycle_no"), R"({"n":1}|watch|2)");
  ASSERT_TRUE(save(R"({"summary":"u","next_in":"2m","state":{},"instructions":"new"})"));
  EXPECT_EQ(field("state||'|'||instructions||'|'||cycle_no||'|'||last_summary"), "{}|new|3|u");

  // The state's limit counts the JSON text as written.
  const std::string fits = "\"" + std::string(kCycleStateLimit - 2, 'x') + "\"";
  ASSERT_TRUE(save(fmt::format(R"({{"summary":"v","next_in":"2m","state":{}}})", fits)));
  EXPECT_EQ(field("length(state)"), "32768");
  auto over = save(fmt::format(R"({{"summary":"w","next_in":"2m","state":{} }})", "\"x" + fits.substr(1)));
  ASSERT_FALSE(over);
  EXPECT_THAT(over.error().text(), HasSubstr("state is limited to 32 KB"));
  EXPECT_EQ(field("cycle_no"), "4");

  auto stopped = save(R"({"summary":"done","stop":true})");
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->stopped);
  EXPECT_EQ(field("status||'|'||next_at||'|'||last_summary"), "stopped|0|done");
  EXPECT_FALSE(cycleLoopActive("K"));
}

KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(CycleLoopBackendTest);

TEST_F(CycleLoopTest, RefusalsLeaveTheLoopAsItWas) {
  struct Case {
    std::string_view name;
    std::string_view setup;
    std::string input;
    bool held;
    std::string_view error;
  };
  const std::string next = R"({"summary":"t","next_in":"2m"})";
  for (const Case& c : std::initializer_list<Case>{
           {"held", "", next, true, "Resolve the pending permission question first"},
           {"paused", "UPDATE cycle_loops SET status='paused'", next, false, "The loop is paused"},
           {"question",
            "INSERT INTO user_input_requests(id,session_key,request_key,message_id,spec,created_at) "
            "VALUES('q','K','q',1,'{}','now')",
            next, false, "Resolve pending user questions"},
           {"blank summary", "", R"({"summary":"  ","next_in":"2m"})", false, "summary is required"},
           {"no interval", "", R"({"summary":"t"})", false, "next_in is required"},
           {"long name", "", R"({"summary":"t","next_in":"2m","name":")" + std::string(121, 'n') + "\"}", false,
            "name up to 120 bytes"},
       }) {
    exec("DELETE FROM cycle_loops");
    exec("DELETE FROM user_input_requests");
    ASSERT_NO_FATAL_FAILURE(start());
    if (!c.setup.empty()) exec(c.setup);
    const std::string before = rows("SELECT cycle_no||'|'||state||'|'||last_summary FROM cycle_loops").at(0);
    auto r = save(c.input, c.held);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().text(), HasSubstr(c.error)) << c.name;
    EXPECT_EQ(rows("SELECT cycle_no||'|'||state||'|'||last_summary FROM cycle_loops").at(0), before) << c.name;
  }
  auto none = save(R"({"summary":"s","stop":true})", false, "L");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "No cycle loop runs in this conversation");
}

TEST_F(CycleLoopTest, SaveCompletesTheOpenPlan) {
  auto r = executeWorkTool(bg_, "K", "work_start", R"({"goal":"G","acceptance_criteria":"C"})");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_THAT(rows("SELECT status FROM agent_work WHERE session_key='K'"), ElementsAre("completed"));

  // A plan that still has open tasks keeps the cycle from ending.
  ASSERT_TRUE(executeWorkTool(bg_, "K", "work_start", R"({"goal":"H","acceptance_criteria":"C"})"));
  ASSERT_TRUE(create(R"({"subject":"T"})"));
  auto refused = save(R"({"summary":"t","next_in":"2m"})");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr("saved task(s) remain"));
  EXPECT_EQ(field("cycle_no"), "1");
}

TEST_F(CycleLoopTest, TurnsThatEndWithoutSavingAreCountedAndPauseTheThird) {
  ASSERT_NO_FATAL_FAILURE(start());
  const SSEEvent answer{.status = "answer", .type = "done"};
  for (std::string_view want : {"waiting|missing_finish|2|1", "waiting|missing_finish|3|2"}) {
    exec("UPDATE cycle_loops SET status='running'");
    ASSERT_NO_FATAL_FAILURE(endTurnWith({answer}));
    EXPECT_EQ(loop(), want);
  }
  EXPECT_EQ(field("state||'|'||last_summary"), R"({"n":1}|s)");  // kept for the next cycle
  exec("UPDATE cycle_loops SET status='running'");
  ASSERT_NO_FATAL_FAILURE(endTurnWith({answer}));
  EXPECT_EQ(loop(), "paused|Three cycles ended without saving state. Review the conversation before resuming|3|2");

  struct Case {
    std::vector<SSEEvent> events;
    std::string_view want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{{.status = "cycle_waiting", .type = "done"}}, "running||1|0"},
           {{{.type = "error", .content = "boom"}, {.status = "failed", .type = "done"}}, "waiting|failed|1|1"},
           {{{.status = "needs_input", .type = "done"}},
            "paused|The model asked for input; answer it, then resume the loop|1|0"},
           {{{.status = "interrupted", .type = "done"}}, "paused|Stopped|1|0"},
       }) {
    exec("UPDATE cycle_loops SET status='running',reason='',failures=0,cycle_no=1");
    ASSERT_NO_FATAL_FAILURE(endTurnWith(c.events));
    EXPECT_EQ(loop(), c.want);
  }
  exec("UPDATE cycle_loops SET status='running',reason='',failures=2");
  ASSERT_NO_FATAL_FAILURE(endTurnWith({{.type = "error", .content = "boom"}}));
  EXPECT_EQ(loop(), "paused|3 cycles failed in a row; review the conversation before resuming|1|2");
}

TEST_F(CycleLoopTest, RecoveryPausesOnlyLoopsWithAnInterruptedStepSinceTheirBoundary) {
  ASSERT_NO_FATAL_FAILURE(start("K"));
  ASSERT_NO_FATAL_FAILURE(start("L"));
  ASSERT_NO_FATAL_FAILURE(start("M"));
  const std::int64_t stepK = step("shell", "pending", "K");
  const std::int64_t stepL = step("shell", "pending", "L");
  ASSERT_GT(stepK, 0);
  ASSERT_GT(stepL, 0);
  exec("UPDATE cycle_loops SET status='running',run_started_at=1");
  // L's step came before its last receipt: that cycle was saved.
  exec("UPDATE cycle_loops SET boundary_id=(SELECT MAX(id)+1 FROM conversations) WHERE session_key='L'");
  exec("UPDATE cycle_loops SET status='paused',reason='paused' WHERE session_key='M'");
  ASSERT_TRUE(recoverCycleLoopRows());
  EXPECT_EQ(loop("K"),
            "paused|An interrupted tool has an unknown outcome. Inspect the saved actions before resuming.|1|0");
  EXPECT_EQ(loop("L"), "waiting|restart|1|0");
  EXPECT_EQ(loop("M"), "paused|paused|1|0");
  EXPECT_EQ(field("next_at||'|'||run_started_at", "L"), fmt::format("{}|0", workNow() + 90));
}

TEST_F(CycleLoopTest, ControlsMoveOnlyTheStatesTheyName) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    std::string_view from;
    std::string_view action;
    std::string_view want;  // the loop after, or the refusal
  };
  for (const Case& c : std::initializer_list<Case>{
           {"waiting", "pause", "paused|paused|1|0"},
           {"paused", "resume", "waiting||1|0"},
           {"paused", "run", "waiting||1|0"},
           {"waiting", "stop", "stopped||1|0"},
           {"running", "stop", "stopped||1|0"},
           {"stopped", "stop", "stopped||1|0"},
           {"running", "pause", "Only a waiting loop can be paused"},
           {"running", "run", "The loop is running or stopped"},
           {"waiting", "resume", "The loop is not paused"},
           {"waiting", "bogus", "Unknown cycle action"},
       }) {
    exec("UPDATE cycle_loops SET status=?,reason='',failures=0", dbArgs(c.from));
    auto st = controlCycleLoop("K", c.action);
    EXPECT_EQ(st ? loop() : st.error().text(), c.want) << c.from << " " << c.action;
  }
  exec("UPDATE cycle_loops SET status='paused',failures=2");
  ASSERT_TRUE(controlCycleLoop("K", "run"));
  EXPECT_EQ(field("next_at||'|'||failures"), fmt::format("{}|0", workNow()));
  exec("UPDATE cycle_loops SET status='paused'");
  ASSERT_TRUE(controlCycleLoop("K", "resume"));
  EXPECT_EQ(field("next_at"), std::to_string(workNow() + 90));
  EXPECT_EQ(controlCycleLoop("L", "run").error().text(), "No cycle loop in this conversation");
}

TEST_F(CycleLoopTest, BriefCarriesInstructionsStateAndLastSummary) {
  ASSERT_NO_FATAL_FAILURE(start());
  clock_.advance(std::chrono::seconds(3900));
  exec("UPDATE cycle_loops SET status='running'");
  const std::string brief = cycleLoopPrompt("K");
  EXPECT_THAT(brief, HasSubstr("runs the recurring loop \"Cycle loop\"; cycle 2 is running now."));
  EXPECT_THAT(brief, HasSubstr("Standing instructions: watch\n"));
  EXPECT_THAT(brief, HasSubstr(R"(preserve all pending items): {"n":1})"));
  EXPECT_THAT(brief, HasSubstr("Last cycle (1h5m0s ago): s\n"));
  EXPECT_THAT(brief, HasSubstr("call finish_cycle ALONE"));
  EXPECT_EQ(cycleLoopPrompt("L"), "");
}

class CycleDispatchTest : public CycleLoopTest {
 protected:
  void SetUp() override {
    CycleLoopTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(ensureToolRoundRequests(*agentDB()));
    resetTurnRegistryForTesting();
    setTurnRemovalTimerForTesting([](std::chrono::nanoseconds, std::function<void()>) {});
    setStreamChatForTesting([this](const Context& ctx, http::ResponseWriter& w, const std::string& key,
                                   const std::string& message, const ImageAttachments&) {
      std::lock_guard lk(mu_);
      starts_.push_back(key + " " + queueInputID(ctx) + " " + message.substr(0, message.find(':')));
      (void)w.write("data: {\"type\":\"done\",\"status\":\"answer\"}\n\n");
    });
  }
  void TearDown() override {
    (void)eventually([] { return liveTurnCount() == 0; });
    setStreamChatForTesting({});
    setTurnRemovalTimerForTesting(nullptr);
    resetTurnRegistryForTesting();
    CycleLoopTest::TearDown();
  }
  std::vector<std::string> started() {
    (void)eventually([] { return liveTurnCount() == 0; });
    std::lock_guard lk(mu_);
    return starts_;
  }

  std::mutex mu_;
  std::vector<std::string> starts_;
};

TEST_F(CycleDispatchTest, StartsDueLoopsOfIdleConversationsOnly) {
  for (const char* key : {"K", "L", "M"}) ASSERT_NO_FATAL_FAILURE(start(key));
  clock_.advance(std::chrono::seconds(90));
  // L has a message waiting, which goes first; M is not due yet.
  ASSERT_TRUE(enqueueMessage("L", "q1", "hello", {}, "next", "webui"));
  exec("UPDATE cycle_loops SET next_at=next_at+60 WHERE session_key='M'");
  dispatchCycleLoops();
  const std::string id = field("id");
  EXPECT_THAT(started(), ElementsAre(fmt::format("K cycle:{} Cycle 2 of the loop \"Cycle loop\"", id)));
  EXPECT_EQ(field("status"), "running");
  EXPECT_EQ(loop("L"), "waiting||1|0");
  EXPECT_EQ(loop("M"), "waiting||1|0");
  EXPECT_THAT(logsContaining("[cycle] session=K loop="),
              ElementsAre(HasSubstr(fmt::format("[cycle] session=K loop={} cycle=2 started", id))));

  // A running loop is not started twice, and the marker names the cycle being run.
  dispatchCycleLoops();
  EXPECT_EQ(started().size(), 1U);
  auto marker = insertCycleMarker(bg_, "K");
  ASSERT_TRUE(marker) << marker.error().text();
  EXPECT_THAT(rows("SELECT content||'|'||message_kind FROM conversations WHERE id=?", dbArgs(*marker)),
              ElementsAre("⟲ cycle 2|cycle_start"));
  EXPECT_EQ(insertCycleMarker(bg_, "none").error().text(), "cycle loop no longer exists");
}

}  // namespace
}  // namespace kelto::testing
