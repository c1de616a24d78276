// Local schedules of the running agent, made through the model's schedule_task calls: the stored
// form, a one-time prompt sent through the queue, exec runs, the approval card, what a stop or a
// kill -9 leaves, occurrences missed while stopped, and a reset before a scheduled prompt.
#include <csignal>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "support/eventually.hpp"
#include "support/process_gone.hpp"
#include "tool_agent.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

// Fixture for schedules made by the model's own schedule_task calls. The tests compare the tool's
// answer with the rows that the scheduler stores.
class SchedulesTest : public ToolAgentTest {
 protected:
  // The stored timezone is "Local", so the agent's zone is fixed here to keep results from
  // depending on the machine.
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    auto env = ToolAgentTest::extraEnv();
    env.emplace_back("TZ", "UTC");
    return env;
  }
  // With the gate off, exec schedules are created and run without an approval card.
  // SchedulesAskTest turns it on again.
  Json extraConfig() const override {
    Json c = ToolAgentTest::extraConfig();
    c["permission_gate"] = false;
    return c;
  }

  // Strips the trailing newlines so that a single value can be compared or put into another
  // statement. Several rows keep the newlines between them, and no row gives an empty string.
  std::string one(const std::string& statement) {
    std::string v = sql(statement);
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }

  // The tool's text of one schedule_task call in a turn of its own.
  std::string call(const std::string& session, const Json& args) {
    // A turn without a result gives an empty string. The callers parse with exceptions off, so
    // that becomes a value that is not an object and fails their is_object check with the log
    // attached.
    const auto results = toolTurn(session, {{"schedule_task", args}});
    return results.empty() ? std::string() : toolText(results.front());
  }
};

// Checks the normalised form that is stored and the different refusals for a bad time.
TEST_F(SchedulesTest, CreateAnswersTheStoredScheduleAndSealsItsPrompt) {
  const Json created = Json::parse(call("k1", {{"action", "create"}, {"name", "n"}, {"every", "30m"}, {"prompt", "ping"}}),
                                   nullptr, false);
  ASSERT_TRUE(created.is_object()) << agent->log();
  EXPECT_EQ(created["cron_expr"], "@every 30m0s");
  EXPECT_EQ(created["timezone"], "Local");
  EXPECT_EQ(created["state"], "active");
  // Thirty minutes are 1800 seconds, counted from the creation time and not from a round half
  // hour.
  EXPECT_EQ(created["next_at"].get<std::int64_t>(), created["created_at"].get<std::int64_t>() + 1800);
  // The payload column must not show the prompt in readable form.
  EXPECT_EQ(one("SELECT COUNT(*) FROM local_schedules WHERE payload LIKE '%ping%'"), "0");
  // The expression asks for 30 February, which is valid to write but never comes.
  EXPECT_EQ(call("k1", {{"action", "create"}, {"name", "n"}, {"cron_expr", "0 0 30 2 *"}, {"prompt", "p"}}),
            "schedule has no upcoming occurrence");
  // The capital letters are still understood as an interval in cron_expr, so the complaint is
  // about its length. The same text in every, below, is not a duration at all and gets the other
  // message.
  EXPECT_EQ(call("k1", {{"action", "create"}, {"name", "n"}, {"cron_expr", "@EVERY 1s"}, {"prompt", "p"}}),
            "interval must be between one minute and one year");
  EXPECT_EQ(call("k1", {{"action", "create"}, {"name", "n"}, {"every", "@EVERY 1s"}, {"prompt", "p"}}),
            "every must be a duration between 1m and 8760h");
  EXPECT_EQ(call("k1", {{"action", "edit"}}), "unknown schedule action");
}

// The model makes the schedule in one turn, and the scheduler later sends the prompt through the
// chat queue as a turn of its own.
TEST_F(SchedulesTest, OneTimePromptRunsOnceThroughTheQueue) {
  const auto at = std::chrono::system_clock::now() + 3s;
  // Rounding down and adding one second gives a whole second that lies more than 3 and at most 4
  // seconds ahead. At 10:00:00.4 it is 10:00:04, which leaves the first turn time to finish.
  const std::string runAt = formatRFC3339(std::chrono::floor<std::chrono::seconds>(at) + 1s);
  anthropic::serveModels(*fake, {{"claude-test", 8192}});
  // The replies are used in order: the tool call and "scheduled" belong to the first turn, and
  // "pong" answers the scheduled prompt.
  fake->route("POST", std::string(anthropic::kMessagesPath),
              {calls({{"c0", "schedule_task",
                       dumpJSON(Json{{"action", "create"}, {"name", "n"}, {"run_at", runAt}, {"prompt", "ping"}})}}),
               answer("scheduled"), answer("pong")});
  chat("remind me", "k1");
  ASSERT_TRUE(eventually([&] { return one("SELECT status FROM local_schedule_runs") == "delivered"; }, 30s))
      << agent->log();
  // The run counts as delivered when its message is, which may be before the answer is stored, so
  // the answer is waited for separately.
  EXPECT_TRUE(eventually([&] { return one("SELECT COUNT(*) FROM conversations WHERE session_key='k1' AND content='pong'") == "1"; }, 20s))
      << agent->log();
  EXPECT_EQ(one("SELECT state FROM local_schedules"), "completed");
  EXPECT_EQ(one("SELECT COUNT(*) FROM local_schedule_runs"), "1");
  const std::string queueID = one("SELECT queue_id FROM local_schedule_runs");
  // The prefix "schedule-" has 9 characters and 32 more follow it, which makes 41.
  EXPECT_TRUE(queueID.starts_with("schedule-") && queueID.size() == 41) << queueID;
  EXPECT_EQ(one("SELECT state FROM chat_message_queue WHERE id='" + queueID + "'"), "delivered");
  EXPECT_EQ(one("SELECT COUNT(*) FROM conversations WHERE session_key='k1' AND role='user' AND content='ping'"), "1");
}

// First a short script that ends normally, then a long one whose agent is killed. The second
// leaves a live process group that the next start has to end and report.
TEST_F(SchedulesTest, ExecRunAndAKilledAgentsLeftoverScript) {
  const std::string pidFile = dir.file("script.pid");
  Json created = Json::parse(call("k1", {{"action", "create"}, {"name", "hi"}, {"kind", "exec"}, {"every", "1h"},
                                         {"command", "printf hi"}}),
                             nullptr, false);
  ASSERT_TRUE(created.is_object()) << agent->log();
  const Json ran = Json::parse(call("k1", {{"action", "run"}, {"task_id", created["id"]}}), nullptr, false);
  // The run action answers at once, while the script is still running, so the end is polled for in
  // the table.
  EXPECT_EQ(ran["runs"][0]["status"], "running") << ran.dump();
  ASSERT_TRUE(eventually([&] { return one("SELECT status FROM local_schedule_runs WHERE schedule_id=1") == "succeeded"; }));
  EXPECT_EQ(one("SELECT exit_code || '|' || output FROM local_schedule_runs WHERE schedule_id=1"), "0|hi");

  created = Json::parse(call("k1", {{"action", "create"}, {"name", "slow"}, {"kind", "exec"}, {"every", "1h"},
                                    {"command", "echo $$ > " + pidFile + "; sleep 600"}}),
                        nullptr, false);
  const Json id = created["id"];
  call("k1", {{"action", "run"}, {"task_id", id}});
  // The second run is asked for while the first still sleeps. It is recorded as skipped and does
  // not start another process.
  const Json skipped = Json::parse(call("k1", {{"action", "run"}, {"task_id", id}}), nullptr, false);
  EXPECT_EQ(skipped["runs"][0]["status"], "skipped");
  EXPECT_EQ(skipped["runs"][0]["output"], "Previous script is still running.");
  pid_t script = 0;
  ASSERT_TRUE(eventually([&] {
    auto text = readFile(pidFile);
    // Keeps polling until the file holds a number above 0, as the file may exist before the shell
    // has written its id.
    return text && !text->empty() && (script = std::atoi(text->c_str())) > 0;
  }));

  ASSERT_GT(agent->pid(), 0);  // never kill(-1, ...)
  ASSERT_EQ(::kill(agent->pid(), SIGKILL), 0);
  ASSERT_TRUE(agent->waitExit(10s).has_value());
  // The script is still alive after its agent was killed, so its end below is the work of the
  // restarted agent.
  EXPECT_FALSE(processGone(script));
  startAgent();
  EXPECT_TRUE(eventually([&] { return processGone(script); })) << agent->log();
  // The skipped run belongs to the same schedule, so it is left out to get the single row of the
  // script that really ran.
  const std::string interrupted = "SELECT status FROM local_schedule_runs WHERE schedule_id=" + id.dump() +
                                  " AND status NOT IN ('skipped')";
  EXPECT_EQ(one(interrupted), "interrupted");
  const std::string output = one("SELECT output FROM local_schedule_runs WHERE schedule_id=" + id.dump() +
                                 " AND status='interrupted'");
  EXPECT_TRUE(output.ends_with("Agent restarted during execution; inspect effects before resuming.")) << output;
  // The note about the process group stands in front of the general text checked above, so it is
  // searched for rather than compared at the end.
  EXPECT_NE(output.find("Process group was still running and was killed."), std::string::npos) << output;
  // The schedule is paused and its next time cleared, so it does not fire again until someone
  // resumes it.
  EXPECT_EQ(one("SELECT state || '|' || next_at FROM local_schedules WHERE id=" + id.dump()), "paused|0");
}

// Unlike the kill above, SIGTERM lets the agent end the script itself. The interrupted run and the
// paused schedule must already be stored when it exits.
TEST_F(SchedulesTest, AStopDuringAScriptPausesItsScheduleAndNothingRunsAfterTheRestart) {
  const std::string pidFile = dir.file("script.pid");
  // One minute is the shortest interval that is allowed.
  const Json created = Json::parse(call("k1", {{"action", "create"}, {"name", "slow"}, {"kind", "exec"}, {"every", "1m"},
                                               {"command", "echo $$ > " + pidFile + "; sleep 600"}}),
                                   nullptr, false);
  ASSERT_TRUE(created.is_object()) << agent->log();
  const std::string id = created["id"].dump();
  call("k1", {{"action", "run"}, {"task_id", created["id"]}});
  pid_t script = 0;
  ASSERT_TRUE(eventually([&] {
    auto text = readFile(pidFile);
    return text && !text->empty() && (script = std::atoi(text->c_str())) > 0;
  }));

  ASSERT_GT(agent->pid(), 0);
  ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
  ASSERT_TRUE(agent->waitExit(30s).has_value()) << agent->log();
  EXPECT_TRUE(eventually([&] { return processGone(script); }));
  // Read while no agent is running, so the row was written by the stopping agent and not by the
  // next start.
  EXPECT_EQ(one("SELECT status FROM local_schedule_runs WHERE schedule_id=" + id), "interrupted");
  const std::string output = one("SELECT output FROM local_schedule_runs WHERE schedule_id=" + id);
  EXPECT_TRUE(output.ends_with("Agent restarted during execution; inspect effects before resuming.")) << output;
  EXPECT_EQ(one("SELECT state || '|' || next_at FROM local_schedules WHERE id=" + id), "paused|0");

  startAgent();
  // A later schedule due at once runs, so the scheduler has passed over the paused one.
  const Json probe = Json::parse(call("k1", {{"action", "create"}, {"name", "probe"}, {"kind", "exec"}, {"every", "1h"},
                                             {"command", "true"}}),
                                 nullptr, false);
  call("k1", {{"action", "run"}, {"task_id", probe["id"]}});
  ASSERT_TRUE(eventually([&] {
    return one("SELECT status FROM local_schedule_runs WHERE schedule_id=" + probe["id"].dump()) == "succeeded";
  })) << agent->log();
  // Still the run from before the stop, so the restart added none.
  EXPECT_EQ(one("SELECT COUNT(*) FROM local_schedule_runs WHERE schedule_id=" + id), "1");
  EXPECT_EQ(one("SELECT state || '|' || next_at FROM local_schedules WHERE id=" + id), "paused|0");
}

// Moves the stored times into the past while the agent is stopped, in place of waiting for hours.
// The recurring schedule drops what it missed; the one-time schedule has no later occurrence and
// runs late.
TEST_F(SchedulesTest, OccurrencesMissedWhileStoppedAreSkippedOnceAndAOneTimeRunStillRuns) {
  const Json every = Json::parse(call("k1", {{"action", "create"}, {"name", "hourly"}, {"kind", "exec"}, {"every", "1h"},
                                             {"command", "true"}}),
                                 nullptr, false);
  // An hour ahead is far enough that the run cannot fire before the agent is stopped.
  const auto runAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 1h;
  const Json once = Json::parse(call("k1", {{"action", "create"}, {"name", "once"}, {"kind", "exec"},
                                            {"run_at", formatRFC3339(runAt)}, {"command", "printf once"}}),
                                nullptr, false);
  ASSERT_TRUE(every.is_object() && once.is_object()) << agent->log();
  ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
  ASSERT_TRUE(agent->waitExit(30s).has_value());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Three hours of occurrences passed while the agent was stopped; the one-time run fell due too.
  sql("UPDATE local_schedules SET next_at=" + std::to_string(now - 3 * 3600) + " WHERE id=" + every["id"].dump());
  // Both columns are moved, so the stored run time and the next time keep agreeing.
  sql("UPDATE local_schedules SET next_at=" + std::to_string(now - 60) + ", run_at=" + std::to_string(now - 60) +
      " WHERE id=" + once["id"].dump());

  startAgent();
  const std::string everyRuns = "SELECT status || '|' || output FROM local_schedule_runs WHERE schedule_id=" + every["id"].dump();
  ASSERT_TRUE(eventually([&] { return !one(everyRuns).empty(); }, 30s)) << agent->log();
  // Three hourly occurrences were due, but they give one missed row and not three.
  EXPECT_EQ(one(everyRuns), "missed|Agent was offline. Missed recurring occurrences were skipped.");
  EXPECT_GT(std::stoll(one("SELECT next_at FROM local_schedules WHERE id=" + every["id"].dump())), now);
  const std::string onceRuns = "SELECT status || '|' || output FROM local_schedule_runs WHERE schedule_id=" + once["id"].dump();
  ASSERT_TRUE(eventually([&] { return one(onceRuns) == "succeeded|once"; }, 30s)) << one(onceRuns) << agent->log();
  // Checked after the one-time run has finished, by which time a second row for the skipped
  // occurrences would have shown up.
  EXPECT_EQ(one("SELECT COUNT(*) FROM local_schedule_runs WHERE schedule_id=" + every["id"].dump()), "1");
}

// The kill comes after the prompt was handed to the conversation and before its answer. The
// restart has to record the run as interrupted and must not send the prompt a second time.
TEST_F(SchedulesTest, AKillDuringAScheduledPromptsTurnRecordsItInterruptedAndSendsItOnce) {
  const auto at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 3s;
  anthropic::serveModels(*fake, {{"claude-test", 8192}});
  // The held reply keeps the scheduled turn waiting on the model, which gives a stable moment for
  // the kill.
  ScriptedResponse held = answer("never");
  held.holdHead = true;
  // The first two replies serve the turn that makes the schedule, the third holds the scheduled
  // prompt, and the fourth would answer a further request if one came.
  fake->route("POST", std::string(anthropic::kMessagesPath),
              {calls({{"c0", "schedule_task",
                       dumpJSON(Json{{"action", "create"}, {"name", "n"}, {"run_at", formatRFC3339(at)}, {"prompt", "ping"}})}}),
               answer("scheduled"), held, answer("pong")});
  chat("remind me", "k1");
  // The occurrence is queued and its turn waits on the model: the agent dies there.
  ASSERT_TRUE(eventually([&] { return !one("SELECT queue_id FROM local_schedule_runs").empty(); }, 30s)) << agent->log();
  // The third request is the scheduled turn reaching the model, so the prompt has left the queue
  // by then.
  ASSERT_TRUE(eventually([&] { return fake->requests("POST", std::string(anthropic::kMessagesPath)).size() >= 3; }, 30s));
  ASSERT_EQ(::kill(agent->pid(), SIGKILL), 0);
  ASSERT_TRUE(agent->waitExit(10s).has_value());

  startAgent();
  // The message is stored, its answer never came: the run says so, and nothing is replayed.
  ASSERT_TRUE(eventually([&] { return one("SELECT status FROM local_schedule_runs") == "interrupted"; }, 30s))
      << one("SELECT status FROM local_schedule_runs") << agent->log();
  EXPECT_EQ(one("SELECT output FROM local_schedule_runs"),
            "Agent restarted before the scheduled prompt was answered; it was not replayed.");
  const std::string queueID = one("SELECT queue_id FROM local_schedule_runs");
  EXPECT_EQ(one("SELECT COUNT(*) FROM local_schedule_runs"), "1");
  // The count and the state are read together: one scheduled message, and it stays delivered.
  EXPECT_EQ(one("SELECT COUNT(*) || '|' || MIN(state) FROM chat_message_queue WHERE id LIKE 'schedule-%'"), "1|delivered");
  EXPECT_EQ(one("SELECT id FROM chat_message_queue WHERE id LIKE 'schedule-%'"), queueID);
  EXPECT_EQ(one("SELECT COUNT(*) FROM conversations WHERE session_key='k1' AND role='user' AND content='ping'"), "1");
}

// The prompt begins with a reset command. It is split off when the schedule is made and carried
// out just before the rest of the prompt is sent.
TEST_F(SchedulesTest, AResetBeforeAScheduledPromptArchivesTheConversationThenSendsIt) {
  script({answer("noted")});
  // Gives the conversation some history, so that the reset has something to archive.
  chat("earlier", "k1");
  const std::string before = one("SELECT COUNT(*) FROM conversations WHERE session_key='k1'");
  ASSERT_NE(before, "0");
  const auto at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 3s;
  anthropic::serveModels(*fake, {{"claude-test", 8192}});
  fake->route("POST", std::string(anthropic::kMessagesPath),
              {calls({{"c0", "schedule_task",
                       dumpJSON(Json{{"action", "create"}, {"name", "fresh"}, {"run_at", formatRFC3339(at)},
                                     {"prompt", "/reset confirm\nhello"}})}}),
               answer("scheduled"), answer("hi again")});
  const auto created = frames(chat("start fresh tomorrow", "k1"));
  std::string createdText;
  // The status is put in front of the content before toolText takes the tool's own text out. With
  // more than one result the last would win; this turn makes a single call.
  for (const Json& e : ofType(created, "tool_result")) createdText = toolText(e.value("status", "") + " " + e.value("content", ""));
  const Json schedule = Json::parse(createdText, nullptr, false);
  ASSERT_TRUE(schedule.is_object()) << createdText;
  // The leading command became the action; the prompt itself stays sealed.
  EXPECT_EQ(schedule.value("before_action", Json()), (Json{{"action", "reset"}})) << createdText;
  EXPECT_EQ(createdText.find("hello"), std::string::npos);
  // Read after the schedule is made and before it fires, so it is the value that the reset has to
  // change.
  const std::string generation = one("SELECT value FROM settings WHERE key='context-generation:k1'");

  ASSERT_TRUE(eventually([&] { return one("SELECT status FROM local_schedule_runs") == "delivered"; }, 30s))
      << agent->log();
  ASSERT_TRUE(eventually([&] {
    return one("SELECT COUNT(*) FROM conversations WHERE session_key='k1' AND content='hi again'") == "1";
  }, 20s)) << agent->log();
  EXPECT_EQ(one("SELECT before_state || '|' || before_detail FROM scheduled_context_actions"),
            "done|Context reset; history retained");
  // The old messages are moved and not lost: they are found in the other table under the reason of
  // the reset.
  EXPECT_NE(one("SELECT COUNT(*) FROM conversations_deleted WHERE session_key='k1' AND reason='context_reset'"), "0");
  EXPECT_NE(one("SELECT value FROM settings WHERE key='context-generation:k1'"), generation);
  // Only the scheduled prompt and its answer are left in the live conversation.
  EXPECT_EQ(one("SELECT GROUP_CONCAT(role || ':' || content, ',') FROM (SELECT role, content FROM conversations "
                "WHERE session_key='k1' AND role IN ('user','assistant') ORDER BY id)"),
            "user:hello,assistant:hi again");
  // A schedule that sends a prompt has no script, so there is nothing for stop to end.
  EXPECT_EQ(call("k1", {{"action", "stop"}, {"task_id", schedule["id"]}}), "no script is running");
}

// Takes the settings of SchedulesTest and turns the permission gate on again, for the one test
// that needs the card.
class SchedulesAskTest : public SchedulesTest {
 protected:
  Json extraConfig() const override {
    Json c = SchedulesTest::extraConfig();
    c["permission_gate"] = true;
    return c;
  }
};

TEST_F(SchedulesAskTest, AnExecScheduleIsHeldWithItsCardUntilApproved) {
  // The permission is set before the first turn, so the first schedule_task call already has to
  // ask.
  sql("INSERT INTO session_meta(session_key,permission) VALUES('k1','ask')");
  const Json create = {{"action", "create"}, {"name", "hi"}, {"kind", "exec"}, {"every", "1h"}, {"command", "printf hi"}};
  // The turn ends with the card, so the second reply should not be needed.
  script({calls({{"c1", "schedule_task", dumpJSON(create)}}), answer("never")});
  const auto events = frames(chat("say hi hourly", "k1"));
  const auto done = ofType(events, "done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["status"], "needs_input");
  const std::string card = done[0].value("content", "");
  ASSERT_TRUE(card.starts_with("<<<ASK_USER\n") && card.ends_with("\nASK_USER>>>")) << card;
  // The opening mark with its newline is 12 characters long and so is the closing one, which
  // leaves the JSON between 12 and the size minus 24.
  const Json q = Json::parse(card.substr(12, card.size() - 24), nullptr, false);
  EXPECT_EQ(q["kind"], "permission_approval");
  EXPECT_EQ(q["action"]["target"], "printf hi") << q.dump();
  EXPECT_NE(card.find("authorize scheduled command (including future runs until cancelled)"), std::string::npos) << card;
  // Nothing is stored while the card is open, so a schedule that was never approved cannot fire.
  EXPECT_EQ(one("SELECT COUNT(*) FROM local_schedules"), "0");

  // After the approval the model repeats the call with the same arguments under a new call id, and
  // this time it goes through and the schedule is stored as approved.
  script({calls({{"c2", "schedule_task", dumpJSON(create)}}), answer("scheduled")});
  (void)chat("Approve.", "k1");
  EXPECT_EQ(one("SELECT approved || '|' || state FROM local_schedules"), "1|active");
}

}  // namespace
}  // namespace kelto::testing
