// The scheduler runtime: bounded output, prompt and exec occurrences, controls, the limits of one
// pass, pruning, and what recovery repairs after a stop or a crash.
#include "work/scheduler.hpp"

#include <csignal>
#include <fstream>

#include "base/process.hpp"
#include "support/eventually.hpp"
#include "work/scheduled_context.hpp"
#include "work/work_services.hpp"
#include "work/tests/schedule_fixture.hpp"

namespace kelto::testing {
namespace {

using SchedulerTest = ScheduleDBTest;

TEST(ScheduleOutputTest, KeepsBothEndsAndRepairsUTF8) {
  ScheduleOutput small;
  small.write("hi");
  EXPECT_EQ(small.text(), "hi");

  ScheduleOutput big;
  const std::string chunk(1000, 'a');
  for (int i = 0; i < 100; ++i) EXPECT_EQ(big.write(i == 99 ? std::string(999, 'a') + "Z" : chunk), 1000u);
  const std::string text = big.text();
  const std::string marker = "\n[… output truncated; showing beginning and end …]\n";
  EXPECT_EQ(text.size(), 2 * ScheduleOutput::kHalf + marker.size());
  EXPECT_EQ(text.substr(ScheduleOutput::kHalf, marker.size()), marker);
  EXPECT_EQ(text.back(), 'Z');

  ScheduleOutput bad;
  bad.write("ok\xff\xfe!");
  EXPECT_EQ(bad.text(), "ok\uFFFD!");
}

std::string runField(std::int64_t scheduleID, const std::string& column) {
  std::string v;
  auto st = agentDB()->queryRow(Context::background(),
                                "SELECT " + column + " FROM local_schedule_runs WHERE schedule_id=? ORDER BY id DESC LIMIT 1",
                                dbArgs(scheduleID), v);
  return st ? v : "<none>";
}

TEST_F(SchedulerTest, OneTimePromptIsQueuedOnceAndDeliveredByTheQueue) {
  const LocalSchedule s = mustCreate(R"({"name":"n","run_at":"2027-01-15T08:00:03Z","prompt":"ping"})");
  ASSERT_TRUE(dispatchLocalSchedules(kNow));  // not due yet
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_schedule_runs"), 0);
  ASSERT_TRUE(dispatchLocalSchedules(kNow + 3));
  ASSERT_TRUE(dispatchLocalSchedules(kNow + 4));
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_schedule_runs"), 1);
  EXPECT_EQ(runField(s.id, "status"), "queued");
  const std::string queueID = runField(s.id, "queue_id");
  EXPECT_TRUE(queueID.starts_with("schedule-") && queueID.size() == 41) << queueID;
  EXPECT_EQ(scalar<std::string>("SELECT body FROM chat_message_queue WHERE id=?", dbArgs(queueID)), "ping");
  EXPECT_EQ(scalar<std::string>("SELECT origin FROM chat_message_queue WHERE id=?", dbArgs(queueID)), "schedule");
  EXPECT_EQ(scalar<std::string>("SELECT state FROM local_schedules WHERE id=?", dbArgs(s.id)), "completed");

  // A turn claims and consumes the row.
  exec("UPDATE chat_message_queue SET state='claimed' WHERE id=?", dbArgs(queueID));
  exec("UPDATE chat_message_queue SET state='delivered' WHERE id=?", dbArgs(queueID));
  EXPECT_EQ(runField(s.id, "status"), "delivered");
}

TEST_F(SchedulerTest, APromptWhoseTurnACrashCutIsRecordedInterrupted) {
  // A second preparation finds the tables and installs the same trigger.
  ASSERT_TRUE(ensureLocalSchedules(*agentDB()));
  const LocalSchedule answered = mustCreate(R"({"name":"a","run_at":"2027-01-15T08:00:03Z","prompt":"p"})");
  const LocalSchedule cut = mustCreate(R"({"name":"c","run_at":"2027-01-15T08:00:03Z","prompt":"p"})");
  ASSERT_TRUE(dispatchLocalSchedules(kNow + 3));
  for (const LocalSchedule& s : {answered, cut}) {
    const std::string queueID = runField(s.id, "queue_id");
    exec("UPDATE chat_message_queue SET state='claimed' WHERE id=?", dbArgs(queueID));
    exec("UPDATE chat_message_queue SET state='delivered' WHERE id=?", dbArgs(queueID));
    EXPECT_EQ(runField(s.id, "status"), "delivered");
  }
  finishScheduledPromptTurn(runField(answered.id, "queue_id"));

  ASSERT_TRUE(recoverLocalSchedules(kNow + 60));
  EXPECT_EQ(runField(answered.id, "status"), "delivered");
  EXPECT_EQ(runField(cut.id, "status"), "interrupted");
  EXPECT_EQ(runField(cut.id, "output"),
            "Agent restarted before the scheduled prompt was answered; it was not replayed.");
  const std::string finished = "SELECT finished_at FROM local_schedule_runs WHERE schedule_id=?";
  EXPECT_EQ(scalar<std::int64_t>(finished, dbArgs(cut.id)), kNow + 60);
  // Recorded once: the next start finds nothing more.
  ASSERT_TRUE(recoverLocalSchedules(kNow + 120));
  EXPECT_EQ(scalar<std::int64_t>(finished, dbArgs(cut.id)), kNow + 60);
}

TEST_F(SchedulerTest, PromptWaitingInTheQueueSkipsTheNextOccurrence) {
  const LocalSchedule s = mustCreate(R"({"name":"n","every":"1m","prompt":"ping"})");
  ASSERT_TRUE(controlLocalSchedule(kSession, s.id, "run", false));
  ASSERT_TRUE(controlLocalSchedule(kSession, s.id, "run", false));
  EXPECT_EQ(runField(s.id, "status"), "skipped");
  EXPECT_EQ(runField(s.id, "output"), "The previous scheduled prompt is still waiting in the conversation queue.");

  // Deleting removes the pending prompt; the next pass discards its run.
  ASSERT_TRUE(controlLocalSchedule(kSession, s.id, "delete", false));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message_queue"), 0);
  ASSERT_TRUE(dispatchLocalSchedules(kNow + 1));
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_schedule_runs WHERE status='discarded'"), 1);
  EXPECT_EQ(scalar<std::string>("SELECT state FROM local_schedules WHERE id=?", dbArgs(s.id)), "cancelled");
}

TEST_F(SchedulerTest, ExecRunsRecordOutcomeAndSkipWhileRunning) {
  const LocalSchedule hi = mustCreate(R"({"name":"hi","kind":"exec","every":"1h","command":"printf hi"})");
  ASSERT_TRUE(controlLocalSchedule(kSession, hi.id, "run", false));
  ASSERT_TRUE(eventually([&] { return runField(hi.id, "status") != "running"; }, std::chrono::seconds(60)));
  EXPECT_EQ(runField(hi.id, "status"), "succeeded");
  EXPECT_EQ(runField(hi.id, "exit_code"), "0");
  EXPECT_EQ(runField(hi.id, "output"), "hi");

  const LocalSchedule slow = mustCreate(R"({"name":"slow","kind":"exec","every":"1h","command":"sleep 600"})");
  auto stopped = controlLocalSchedule(kSession, slow.id, "stop", false);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "no script is running");
  ASSERT_TRUE(controlLocalSchedule(kSession, slow.id, "run", false));
  ASSERT_TRUE(controlLocalSchedule(kSession, slow.id, "run", false));
  EXPECT_EQ(runField(slow.id, "status"), "skipped");
  EXPECT_EQ(runField(slow.id, "output"), "Previous script is still running.");
  EXPECT_TRUE(scheduledSessionRunning(kSession));
  ASSERT_TRUE(controlLocalSchedule(kSession, slow.id, "stop", false));
  ASSERT_TRUE(waitSchedulerIdleForTesting(std::chrono::seconds(60)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_schedule_runs WHERE schedule_id=? AND status='cancelled'",
                  dbArgs(slow.id)),
            1);

  const LocalSchedule failing = mustCreate(R"({"name":"f","kind":"exec","every":"1h","command":"exit 3"})");
  ASSERT_TRUE(controlLocalSchedule(kSession, failing.id, "run", false));
  ASSERT_TRUE(waitSchedulerIdleForTesting(std::chrono::seconds(60)));
  EXPECT_EQ(runField(failing.id, "status"), "failed");
  EXPECT_EQ(runField(failing.id, "exit_code"), "3");
  EXPECT_EQ(runField(failing.id, "output"), "exit status 3");
}

TEST_F(SchedulerTest, DeadlineKillsTheWholeGroupAndBoundsOutput) {
  const std::string pidFile = dir_.file("grandchild.pid");
  // 100 KB, an invalid byte, then a grandchild that holds the output open.
  const nlohmann::json args = {
      {"name", "t"},
      {"kind", "exec"},
      {"every", "1h"},
      {"timeout_seconds", 1},
      {"command", "head -c 100000 /dev/zero | tr '\\0' x; printf '\\377'; (sleep 600 & echo $! > " + pidFile +
                      "; wait)"}};
  const LocalSchedule s = mustCreate(args.dump());
  ASSERT_TRUE(controlLocalSchedule(kSession, s.id, "run", false));
  ASSERT_TRUE(waitSchedulerIdleForTesting(std::chrono::seconds(20)));
  EXPECT_EQ(runField(s.id, "status"), "timed_out");
  EXPECT_EQ(runField(s.id, "exit_code"), "-1");
  const std::string out = runField(s.id, "output");
  EXPECT_NE(out.find("output truncated"), std::string::npos);
  EXPECT_LE(out.size(), 2 * ScheduleOutput::kHalf + 100);
  EXPECT_NE(out.find("\uFFFD"), std::string::npos);
  std::ifstream in(pidFile);
  pid_t grandchild = 0;
  ASSERT_TRUE(in >> grandchild);
  EXPECT_TRUE(eventually([&] { return ::kill(grandchild, 0) != 0; }));
}

TEST_F(SchedulerTest, AHundredOccurrencesPerPassEarliestFirst) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 150; ++i) {
    const std::string key = "web:many-" + std::to_string(i);
    addSession(key);
    ids.push_back(mustCreate(R"({"name":"n","every":"1h","prompt":"p"})", key).id);
  }
  // Reverse order of id, so the order is by due time first.
  for (int i = 0; i < 150; ++i) exec("UPDATE local_schedules SET next_at=? WHERE id=?", dbArgs(kNow - 150 + i, ids[149 - i]));
  ASSERT_TRUE(dispatchLocalSchedules(kNow));
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_schedule_runs"), 100);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_schedule_runs WHERE schedule_id=?", dbArgs(ids[149])), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_schedule_runs WHERE schedule_id=?", dbArgs(ids[0])), 0);
  ASSERT_TRUE(dispatchLocalSchedules(kNow + 1));
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_schedule_runs"), 150);
}

TEST_F(SchedulerTest, HistoryIsPrunedToTheNewest200) {
  const LocalSchedule s = mustCreate(R"({"name":"n","every":"1h","prompt":"p"})");
  for (int i = 0; i < 250; ++i) {
    exec("INSERT INTO local_schedule_runs (schedule_id, status, started_at, finished_at) VALUES (?, 'missed', 1, 1)",
         dbArgs(s.id));
  }
  ASSERT_TRUE(controlLocalSchedule(kSession, s.id, "run", false));
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_schedule_runs WHERE schedule_id=?", dbArgs(s.id)), 200);
  EXPECT_EQ(runField(s.id, "status"), "queued");
  auto history = scheduleHistory(kSession, s.id, 0);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->size(), 50u);
  auto next = scheduleHistory(kSession, s.id, history->back().id);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->front().id, history->back().id - 1);
}

TEST_F(SchedulerTest, UnreadableContentBlocksAndShowsInTheListing) {
  const LocalSchedule s = mustCreate(R"({"name":"n","every":"1h","prompt":"p"})");
  exec("UPDATE local_schedules SET payload='garbage' WHERE id=?", dbArgs(s.id));
  ASSERT_TRUE(controlLocalSchedule(kSession, s.id, "run", false));
  EXPECT_EQ(runField(s.id, "status"), "blocked");
  EXPECT_EQ(runField(s.id, "output"), "Cannot decrypt schedule content.");
  EXPECT_EQ(scalar<std::string>("SELECT state FROM local_schedules WHERE id=?", dbArgs(s.id)), "paused");
  auto cards = listLocalScheduleCards(kSession, "", 0, 0, false);
  ASSERT_TRUE(cards);
  ASSERT_EQ(cards->size(), 1u);
  EXPECT_EQ(toJSON(cards->front())["content_unavailable"], true);
  EXPECT_EQ(toJSON(cards->front())["last_run"]["status"], "blocked");
}

TEST_F(SchedulerTest, ListingHidesSchedulesOfUseOnlyTemplates) {
  (void)mustCreate(R"({"name":"secret step","every":"1h","prompt":"p"})");
  auto card = [&] {
    auto cards = listLocalScheduleCards(kSession, "", 0, 0, false);
    EXPECT_TRUE(cards && cards->size() == 1u);
    return cards && !cards->empty() ? toJSON(cards->front()) : nlohmann::ordered_json();
  };
  EXPECT_EQ(card()["name"], "secret step");
  // No lock of the system prompt: only the snapshot says the instructions are use-only.
  exec("INSERT INTO session_template_runs(request_id,session_key,template_id,prompt_id,snapshot,values_json,"
       "initial_message,created_at) VALUES('r1',?,'tpl_x','tp_1','{\"allow_view\":false,\"name\":\"T\"}','{}','M','x')",
       dbArgs(std::string(kSession)));
  const auto hidden = card();
  EXPECT_EQ(hidden["name"], "Template schedule");
  EXPECT_EQ(hidden["restricted"], true);
  EXPECT_FALSE(hidden.contains("prompt"));
}

TEST_F(SchedulerTest, ControlsRefuseWhatDoesNotApply) {
  const LocalSchedule s = mustCreate(R"({"name":"n","every":"1h","prompt":"p"})");
  addSession("web:other");
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {kSession, "resume", "only paused schedules can be resumed"},
      {kSession, "edit", "unknown schedule action"},
      {"web:other", "pause", "schedule not found in this conversation"},
  };
  for (const auto& [session, action, text] : cases) {
    auto st = controlLocalSchedule(session, s.id, action, false);
    ASSERT_FALSE(st) << action;
    EXPECT_EQ(st.error().text(), text);
  }
  ASSERT_TRUE(controlLocalSchedule(kSession, s.id, "pause", false));
  auto run = controlLocalSchedule(kSession, s.id, "run", false);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text(), "resume the schedule before running it");
  ASSERT_TRUE(controlLocalSchedule(kSession, s.id, "resume", false));
  EXPECT_EQ(scalar<std::int64_t>("SELECT next_at FROM local_schedules WHERE id=?", dbArgs(s.id)), kNow + 3600);
}

TEST_F(SchedulerTest, RunAndResumeNeedAnApprovalOfThisSchedule) {
  const LocalSchedule s = mustCreate(R"({"name":"backup","kind":"exec","every":"1h","command":"true"})");
  askPermission();
  const std::string raw = fmt::format(R"({{"action":"run","task_id":{}}})", s.id);
  const auto held = scheduleNeedsApproval(kSession, raw);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->target, "backup");

  // An approval given for another action of the turn does not count.
  recordHeldAction(kSession, scheduleApprovalAction("something else", ""));
  consumeApproval(kSession, "yes do it");
  ASSERT_TRUE(peekApproval(kSession));
  auto refused = controlLocalSchedule(kSession, s.id, "run", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "scheduled commands require approval for repeated execution");

  resetApprovalForNewTurn(kSession);
  recordHeldAction(kSession, *held);
  consumeApproval(kSession, "approve");
  ASSERT_TRUE(controlLocalSchedule(kSession, s.id, "run", false));
  EXPECT_EQ(scalar<std::int64_t>("SELECT approved FROM local_schedules WHERE id=?", dbArgs(s.id)), 1);
  EXPECT_FALSE(scheduleNeedsApproval(kSession, raw));
  // The web UI's own approval needs no held one.
  const LocalSchedule other = mustCreate(R"({"name":"x","every":"1h","prompt":"p"})");
  EXPECT_TRUE(controlLocalSchedule(kSession, other.id, "run", true));
}

TEST_F(SchedulerTest, RecoveryMarksInterruptedRunsKillsLeftGroupsAndSkipsMissedOccurrences) {
  const LocalSchedule exec1 = mustCreate(R"({"name":"e","kind":"exec","every":"1h","command":"sleep 600"})");
  const LocalSchedule recurring = mustCreate(R"({"name":"r","every":"1h","prompt":"p"})");
  const LocalSchedule once = mustCreate(R"({"name":"o","run_at":"2027-01-15T09:00:00Z","prompt":"p"})");

  // A crash left a script's group running: a real process in a group of its own.
  ProcessOptions sleeper;
  sleeper.argv = {"sleep", "600"};
  auto left = Process::spawn(sleeper);
  ASSERT_TRUE(left) << left.error().text();
  const pid_t pid = left->pid();
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  ASSERT_TRUE(stat.good());
  exec("INSERT INTO local_schedule_runs (schedule_id, status, started_at, output, process_group, process_start) "
       "VALUES (?, 'running', ?, 'partial', ?, ?)",
       dbArgs(exec1.id, kNow, static_cast<std::int64_t>(pid), std::string("wrong")));
  // The recorded start does not match: the group is left alone.
  ASSERT_TRUE(recoverLocalSchedules(kNow + 7200));
  EXPECT_FALSE(left->poll());
  EXPECT_EQ(runField(exec1.id, "status"), "interrupted");
  EXPECT_EQ(runField(exec1.id, "output"),
            "partial\nAgent restarted during execution; inspect effects before resuming.");
  EXPECT_EQ(scalar<std::string>("SELECT state FROM local_schedules WHERE id=?", dbArgs(exec1.id)), "paused");
  EXPECT_EQ(scalar<std::int64_t>("SELECT next_at FROM local_schedules WHERE id=?", dbArgs(exec1.id)), 0);
  EXPECT_EQ(runField(recurring.id, "status"), "missed");
  EXPECT_EQ(runField(recurring.id, "output"), "Agent was offline. Missed recurring occurrences were skipped.");
  EXPECT_EQ(scalar<std::int64_t>("SELECT next_at FROM local_schedules WHERE id=?", dbArgs(recurring.id)),
            kNow + 7200 + 3600);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_schedule_runs WHERE schedule_id=?", dbArgs(once.id)), 0);

  // With its true start the group is ended before the run is marked.
  exec("UPDATE local_schedules SET state='active' WHERE id=?", dbArgs(exec1.id));
  std::string identity;
  {
    std::ifstream boot("/proc/sys/kernel/random/boot_id");
    std::getline(boot, identity);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22 && rest >> field; ++i) {
    }
    identity += ":" + field;
  }
  exec("INSERT INTO local_schedule_runs (schedule_id, status, started_at, process_group, process_start) "
       "VALUES (?, 'running', ?, ?, ?)",
       dbArgs(exec1.id, kNow, static_cast<std::int64_t>(pid), identity));
  ASSERT_TRUE(recoverLocalSchedules(kNow + 7300));
  auto ended = left->wait(Context::background());
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_EQ(runField(exec1.id, "output"),
            "Process group was still running and was killed.\n"
            "Agent restarted during execution; inspect effects before resuming.");
  // A one-time schedule due meanwhile runs once at the first pass.
  ASSERT_TRUE(dispatchLocalSchedules(kNow + 7300));
  ASSERT_TRUE(dispatchLocalSchedules(kNow + 7301));
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_schedule_runs WHERE schedule_id=?", dbArgs(once.id)), 1);
}

TEST_F(SchedulerTest, StopInterruptsRunningScriptsAndPausesTheirSchedules) {
  const LocalSchedule s = mustCreate(R"({"name":"e","kind":"exec","every":"1h","command":"sleep 600"})");
  ASSERT_TRUE(controlLocalSchedule(kSession, s.id, "run", false));
  stopLocalScheduler();
  EXPECT_EQ(runField(s.id, "status"), "interrupted");
  EXPECT_TRUE(runField(s.id, "output").ends_with("Agent restarted during execution; inspect effects before resuming."));
  EXPECT_EQ(scalar<std::string>("SELECT state FROM local_schedules WHERE id=?", dbArgs(s.id)), "paused");
  ASSERT_TRUE(controlLocalSchedule(kSession, s.id, "resume", false));
  auto run = controlLocalSchedule(kSession, s.id, "run", false);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text(), "agent is restarting");
}

}  // namespace
}  // namespace kelto::testing
