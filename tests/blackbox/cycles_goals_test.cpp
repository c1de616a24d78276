// Schedules, cycle loops and goal mode through the real agent: the schedules route, finish_cycle
// arming a loop, a cycle started from the page, archiving of old cycles, the supervisor's
// decisions (a user's pause stands) and what a kill -9 leaves for the next start.
#include <csignal>
#include <ctime>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "tool_agent.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The 90 seconds reappear as "1m30s" in receipts and as 90 in interval_seconds, so the checks
// below depend on this value.
constexpr std::string_view kArm = R"({"summary":"s","instructions":"check","next_in":"90s"})";

// Drives the agent both through chat turns and through the web page's routes, and reads the
// outcome from its database and log.
class CyclesGoalsTest : public ToolAgentTest {
 protected:
  Json extraConfig() const override {
    return {{"webui_enabled", true}, {"webui_user", "u"}, {"webui_password", "pw-correct-1"}};
  }

  http::WholeResponse ui(const std::string& method, const std::string& path, const std::string& body = "") {
    return uiRequest(method, path, body);
  }
  // The whole error body, trailing newline included, so that comparisons are exact.
  static std::string error(const std::string& text) { return Json{{"error", text}}.dump() + "\n"; }
  static std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }
  // Output that is empty or not numeric becomes 0, which fails the time checks below as a value
  // far in the past.
  std::int64_t number(const std::string& statement) { return std::atoll(sql(statement).c_str()); }

  // Turns answered in order; a request of the goal supervisor gets `decision` as its whole answer.
  void supervise(const std::string& decision, std::vector<ScriptedResponse> turns = {answer("done")}) {
    anthropic::serveModels(*fake, {{"claude-test", 8192}});
    // Supervisor requests arrive on the same path as chat turns and would use up places in the
    // sequence. Turns are therefore counted separately: if a supervisor request comes first, the
    // next chat turn still gets number 0 and the first scripted response. The counter is shared
    // because the handler captures by value, and atomic because requests may overlap.
    auto next = sequence(std::move(turns));
    auto calls = std::make_shared<std::atomic<std::size_t>>(0);
    fake->route("POST", std::string(anthropic::kMessagesPath), [=](const RecordedRequest& req) {
      // The supervisor is recognised by this sentence of its prompt. If the wording changes, its
      // requests are answered from the scripted turns instead.
      if (req.body.find("You are the Goal supervisor") != std::string::npos)
        return answer(decision);
      // The recorded request is const, so a copy carries the corrected number into the sequence.
      RecordedRequest turn = req;
      turn.call = (*calls)++;
      return next(turn);
    });
  }

  // K's loop armed by a user turn, as acceptance starts it.
  void armLoop(const std::string& session = "K") {
    // One scripted response is enough, because finish_cycle ends the turn without another model
    // request. A failed assertion here returns from this helper alone, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    script({calls({{"arm", "finish_cycle", std::string(kArm)}})});
    const auto events = frames(chat("watch it", session));
    ASSERT_EQ(ofType(events, "done").size(), 1U) << agent->log();
    ASSERT_EQ(ofType(events, "done").back().value("status", ""), "cycle_waiting") << lastDone(events);
  }
};

TEST_F(CyclesGoalsTest, SchedulesRouteSchedulesMessagesAndRefusesBadTiming) {
  // Nothing has been said in K, so its session row is inserted by hand for the schedule to refer
  // to.
  sql("INSERT INTO session_meta(session_key) VALUES('K')");
  auto made = ui("POST", "/ui/api/schedules",
                 R"({"action":"create_recurring_message","session_key":"K","prompt":"hi","every":"30m"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const Json body = Json::parse(made.body);
  EXPECT_EQ(body["ok"], true);
  EXPECT_TRUE(body["before_action"].is_null());
  EXPECT_TRUE(body["after_action"].is_null());
  // 30 minutes are 1800 seconds; the tolerance of 5 covers the time between the request and this
  // line.
  EXPECT_NEAR(body["next_at"].get<double>(), static_cast<double>(now() + 1800), 5);

  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Values sit just outside the limits: 59s against a minimum of 1m, and 525601 minutes against
  // 525600, which is the same 8760 hours. Giving both timings and giving neither lead to the same
  // refusal, and a second JSON value after the first makes the body invalid.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"action":"create_recurring_message","session_key":"K","prompt":"hi","every":"59s"})", 400,
            "every must be a duration between 1m and 8760h"},
           {R"({"action":"create_message","session_key":"K","prompt":"hi","after_minutes":525601})", 400,
            "Choose between 1 and 525600 minutes"},
           {R"({"action":"create_message","session_key":"K","prompt":"hi","after_minutes":5,"run_at":"2030-01-01T10:00:00Z"})",
            400, "Choose a conversation, message, and either minutes from now or an exact time"},
           {R"({"action":"create_message","session_key":"K","prompt":"hi"})", 400,
            "Choose a conversation, message, and either minutes from now or an exact time"},
           {R"({"action":"create_message","session_key":"K","prompt":"hi","after_minutes":5} {})", 400,
            "Invalid JSON"},
           {R"({"action":"delete","session_key":"K","task_id":1})", 400, "Unsupported action"},
       }) {
    auto r = ui("POST", "/ui/api/schedules", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, error(c.error)) << c.body;
  }
  auto both = ui("GET", "/ui/api/schedules?session_key=K&project_id=p");
  EXPECT_EQ(both.status, 400);
  EXPECT_EQ(both.body, error("Choose one conversation or project"));

  auto listed = ui("GET", "/ui/api/schedules?session_key=K");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const Json schedules = Json::parse(listed.body)["schedules"];
  // A single entry shows that the refused requests stored nothing. Its name comes from the prompt,
  // as the request gave none.
  ASSERT_EQ(schedules.size(), 1U) << listed.body;
  EXPECT_EQ(schedules[0]["name"], "hi");
  EXPECT_EQ(ui("PUT", "/ui/api/schedules", "{}").status, 405);
}

TEST_F(CyclesGoalsTest, FinishCycleAloneArmsTheLoopAndBesideAnotherCallStoresNothing) {
  ASSERT_NO_FATAL_FAILURE(armLoop());
  // The receipt is stored as an assistant message: a line with the cycle number and delay, then
  // the summary "s".
  EXPECT_EQ(sql("SELECT content || '|' || message_kind FROM conversations WHERE session_key='K' AND role='assistant'"),
            "⟲ cycle 1 · next 1m30s\ns|cycle_receipt\n");
  // The last column compares boundary_id with the newest conversation row and yields 1 when they
  // are equal, so the loop's boundary is the end of the finished turn.
  EXPECT_EQ(sql("SELECT status, interval_seconds, instructions, boundary_id = (SELECT MAX(id) FROM conversations) "
                "FROM cycle_loops WHERE session_key='K'"),
            "waiting|90|check|1\n");
  EXPECT_TRUE(agent->waitForLog("[cycle] session=K cycle saved: ⟲ cycle 1 · next 1m30s", 5s)) << agent->log();

  // Each response is answered with a refusal, and the model gets another try: a call beside
  // another tool, an unknown field, a delay one second too short, and missing instructions. The
  // fifth response ends the turn as plain text.
  script({calls({{"a", "finish_cycle", std::string(kArm)}, {"b", "file_list", R"({"path":"."})"}}),
          calls({{"c", "finish_cycle", R"({"summary":"s","instructions":"check","next_in":"90s","x":1})"}}),
          calls({{"d", "finish_cycle", R"({"summary":"s","instructions":"check","next_in":"59s"})"}}),
          calls({{"e", "finish_cycle", R"({"summary":"s","next_in":"2m"})"}}), answer("gave up")});
  // J has no loop yet, which the last refusal depends on, since it speaks of starting one.
  const auto events = frames(chat("try", "J"));
  // Refusals go back to the model only: every one stands in the turn's last request.
  for (const auto& [id, text] : std::initializer_list<std::pair<std::string, std::string>>{
           {"a", "Call finish_cycle alone after other tools have returned"},
           {"c", "finish_cycle: json: unknown field \"x\""},
           {"d", "next_in must be between 1m and 168h"},
           {"e", "instructions are required when starting a loop: the standing brief every cycle follows"},
       }) {
    EXPECT_NE(toolResult(id).find(text), std::string::npos) << id << ": " << toolResult(id);
  }
  EXPECT_EQ(ofType(events, "done").back().value("status", ""), "answer") << lastDone(events);
  // After four refused calls neither a loop nor a receipt may exist for J.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM cycle_loops WHERE session_key='J'"), "0\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversations WHERE message_kind='cycle_receipt' AND session_key='J'"), "0\n");
}

TEST_F(CyclesGoalsTest, RunFromThePageStartsTheNextCycleFromTheReceipt) {
  ASSERT_NO_FATAL_FAILURE(armLoop());
  ScriptedResponse held;
  held.holdHead = true;  // the cycle turn stays running until it is stopped
  // Set before the run request, because the new cycle asks the model straight away.
  script({held});
  // Starts cycle 2 at once instead of waiting out the 90 seconds.
  auto run = ui("POST", "/ui/api/cycles", R"({"session_key":"K","action":"run"})");
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_TRUE(agent->waitForLog("[cycle] session=K loop=1 cycle=2 started", 3s)) << agent->log();
  // One request comes from armLoop and one from the held cycle. Waiting for the second makes sure
  // the cycle's prompt has been recorded before it is read.
  ASSERT_TRUE(eventually([&] { return modelRequests().size() == 2; }, 10s)) << agent->log();
  EXPECT_EQ(sql("SELECT content FROM conversations WHERE message_kind='cycle_start'"), "⟲ cycle 2\n");

  const Json request = modelRequests().back().json();
  const std::string messages = request["messages"].dump();
  // The cycle's context begins at the receipt of cycle 1. The user's "watch it" lies before that
  // boundary and must not be sent again.
  EXPECT_NE(messages.find("⟲ cycle 1 · next 1m30s"), std::string::npos) << messages;
  EXPECT_NE(messages.find("Cycle 2 of the loop"), std::string::npos) << messages;
  EXPECT_EQ(messages.find("watch it"), std::string::npos) << messages;
  EXPECT_NE(request.dump().find("## Cycle loop (finish_cycle)"), std::string::npos);

  // The held response keeps the cycle running, and a pause is accepted for a waiting loop alone,
  // hence 409 rather than 400.
  auto pause = ui("POST", "/ui/api/cycles", R"({"session_key":"K","action":"pause"})");
  EXPECT_EQ(pause.status, 409);
  EXPECT_EQ(pause.body, error("Only a waiting loop can be paused"));
  auto listed = ui("GET", "/ui/api/cycles?session_key=K");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(Json::parse(listed.body)["cycle"]["status"], "running") << listed.body;

  // Unlike a pause, a stop is accepted in mid-cycle. It also clears next_at, so no further start
  // is scheduled.
  auto stop = ui("POST", "/ui/api/cycles", R"({"session_key":"K","action":"stop"})");
  EXPECT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(sql("SELECT status, next_at FROM cycle_loops"), "stopped|0\n");
  EXPECT_EQ(ui("DELETE", "/ui/api/cycles").status, 405);
}

TEST_F(CyclesGoalsTest, OnlyTheFiveNewestCyclesKeepTheirDetails) {
  std::vector<ScriptedResponse> turns;
  // Seven turns that each arm the loop again, with distinct call ids.
  for (int i = 0; i < 7; ++i) turns.push_back(calls({{"c" + std::to_string(i), "finish_cycle", std::string(kArm)}}));
  script(std::move(turns));
  for (int i = 1; i <= 7; ++i) {
    const auto events = frames(chat("turn " + std::to_string(i), "K"));
    ASSERT_EQ(ofType(events, "done").back().value("status", ""), "cycle_waiting") << lastDone(events);
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversations WHERE message_kind='cycle_receipt'"), "7\n");
  // Of seven cycles the five newest keep their messages, so turns 1 and 2 are gone from here.
  // Their receipts stay, which is why the count above is still 7.
  EXPECT_EQ(sql("SELECT content FROM conversations WHERE role='user' ORDER BY id"),
            "turn 3\nturn 4\nturn 5\nturn 6\nturn 7\n");
  // The archived messages are moved, not lost: they stand in conversations_deleted with the reason
  // "cycle".
  EXPECT_EQ(sql("SELECT content || '|' || reason FROM conversations_deleted ORDER BY id"),
            "turn 1|cycle\nturn 2|cycle\n");
  // Arming again updates the one loop row rather than adding another.
  EXPECT_EQ(sql("SELECT cycle_no FROM cycle_loops"), "7\n");
}

TEST_F(CyclesGoalsTest, SupervisorWaitsAndAReplyWaitsBehindTheUsersPause) {
  // The text around the object must not stop the decision from being read. The 1000 minutes are
  // cut to 120, which is the 7200 seconds checked below.
  supervise(R"(ok {"action":"wait","wait_minutes":1000} ok)");
  auto started = ui("POST", "/ui/api/goal", R"({"session_key":"K","action":"start","goal":"g","max_steps":500})");
  ASSERT_EQ(started.status, 200) << started.body;
  // The requested 500 steps are cut to 200 instead of being refused.
  EXPECT_EQ(Json::parse(started.body)["goal"]["max_steps"], 200) << started.body;
  ASSERT_TRUE(eventually([&] { return sql("SELECT status FROM goal_modes") == "waiting\n"; }, 10s)) << agent->log();
  EXPECT_NEAR(static_cast<double>(number("SELECT wait_until FROM goal_modes")), static_cast<double>(now() + 7200), 5);
  EXPECT_TRUE(agent->waitForLog("[goal] session=K wait (", 5s)) << agent->log();

  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // A request that is malformed or too large gets 400, while one that is well formed but cannot be
  // carried out gets 409. A goal of blanks counts as not written.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"action":"start","goal":"g"})", 400, "Invalid request"},
           {R"({"session_key":"K","action":"start","goal":")" + std::string(16384, 'g') + "\"}", 400,
            "Invalid request"},
           {R"({"session_key":"K","action":"start","goal":"   "})", 409, "Write the goal first"},
           {R"({"session_key":"K","action":"dance"})", 409, "Unknown goal action"},
       }) {
    auto r = ui("POST", "/ui/api/goal", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(r.body, error(c.error)) << c.body.substr(0, 80);
  }

  // The queue is paused before the supervisor replies, so that the reply stays pending and can be
  // inspected instead of starting a turn.
  ASSERT_EQ(ui("POST", "/ui/api/message-queue", R"({"session_key":"K","action":"pause"})").status, 200);
  supervise(R"({"action":"reply","message":"go on with the next step","reason":"more to do"})");
  // Starting again replaces K's waiting goal; the single row read from goal_modes below depends on
  // that.
  ASSERT_EQ(ui("POST", "/ui/api/goal", R"({"session_key":"K","action":"start","goal":"g2"})").status, 200);
  ASSERT_TRUE(eventually([&] { return sql("SELECT COUNT(*) FROM chat_message_queue WHERE id LIKE 'goal-%'") == "1\n"; },
                         10s))
      << agent->log();
  EXPECT_EQ(sql("SELECT mode, origin, state, body FROM chat_message_queue WHERE id LIKE 'goal-%'"),
            "next|goal|pending|go on with the next step\n");
  // The goal's reply must not lift a pause set by the user: both flags stay at 1 although a
  // message is waiting.
  EXPECT_EQ(sql("SELECT paused, manual_paused FROM chat_queue_state WHERE session_key='K'"), "1|1\n");
  // The reply counts as one step even though it has not been delivered.
  EXPECT_EQ(sql("SELECT status, steps, last_action FROM goal_modes"), "active|1|reply\n");

  // Stopping drops the reply the goal left undelivered.
  auto stopped = ui("POST", "/ui/api/goal", R"({"session_key":"K","action":"stop"})");
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(sql("SELECT COUNT(*) FROM chat_message_queue WHERE id LIKE 'goal-%'"), "0\n");
  EXPECT_EQ(ui("POST", "/ui/api/goal", R"({"session_key":"K","action":"stop"})").body,
            error("Goal mode is not running"));

  // Prose without a JSON object stops the goal and leaves the reason in its row. J is used so that
  // K's stopped goal does not mix into the result.
  supervise("I think the agent should keep going.");
  ASSERT_EQ(ui("POST", "/ui/api/goal", R"({"session_key":"J","action":"start","goal":"g"})").status, 200);
  ASSERT_TRUE(eventually([&] { return sql("SELECT status FROM goal_modes WHERE session_key='J'") == "stopped\n"; }, 10s));
  EXPECT_EQ(sql("SELECT last_reason FROM goal_modes WHERE session_key='J'"),
            "Supervisor answer unusable: no JSON object in the supervisor's answer\n");
}

TEST_F(CyclesGoalsTest, AfterAKillTheInterruptedCycleIsPausedAndACutDecisionIsTakenAgain) {
  ASSERT_NO_FATAL_FAILURE(armLoop());
  // The long sleep leaves time for the kill to land while the tool runs; the second response would
  // be needed only if the tool returned.
  script({calls({{"s", "shell", R"({"command":"sleep 30"})"}}), answer("never")});
  ASSERT_EQ(ui("POST", "/ui/api/cycles", R"({"session_key":"K","action":"run"})").status, 200);
  // The pending step in the database shows that the call was saved before the kill, which is what
  // the next start has to find.
  ASSERT_TRUE(eventually(
      [&] { return sql("SELECT status FROM conversation_tool_steps WHERE tool_name='shell'") == "pending\n"; }, 30s))
      << agent->log();
  // Writes the row of a goal whose agent died while the supervisor was deciding: status deciding
  // with a decision id still set.
  sql("INSERT INTO session_meta(session_key) VALUES('G'); "
      "INSERT INTO goal_modes(session_key,goal,model,status,started_at,updated_at,decision_id) "
      "VALUES('G','g','claude-test','deciding',1,1,'cut')");
  ASSERT_GT(agent->pid(), 0);  // never kill(-1, ...)
  ASSERT_EQ(::kill(agent->pid(), SIGKILL), 0);
  // The old process must be gone before the new one is started.
  ASSERT_TRUE(agent->waitExit(10s).has_value());

  // The new answers have to be in place before the agent starts, because the cut decision is asked
  // for again without any request from the test.
  supervise(R"({"action":"wait","wait_minutes":30,"reason":"build runs"})");
  startAgent();
  // Read without polling, so the pause must already be stored when startAgent returns. The shell
  // command may or may not have taken effect, so the cycle is not repeated by itself.
  EXPECT_EQ(sql("SELECT status, reason FROM cycle_loops WHERE session_key='K'"),
            "paused|An interrupted tool has an unknown outcome. Inspect the saved actions before resuming.\n");
  ASSERT_TRUE(eventually([&] { return sql("SELECT last_action FROM goal_modes WHERE session_key='G'") == "wait\n"; },
                         10s))
      << agent->log();
  EXPECT_EQ(sql("SELECT status FROM goal_modes WHERE session_key='G'"), "waiting\n");
  // 30 minutes lie below the 120-minute cap and pass unchanged as 1800 seconds, counted from the
  // new decision and not from the old started_at of 1.
  EXPECT_NEAR(static_cast<double>(number("SELECT wait_until FROM goal_modes WHERE session_key='G'")),
              static_cast<double>(now() + 1800), 5);
  EXPECT_TRUE(agent->waitForLog("[goal] session=G wait (build runs)", 5s)) << agent->log();
}

}  // namespace
}  // namespace kelto::testing
