// The job runtime's rules on both back ends: the deadline text, the job clock and its limits, the
// callback back-off, result cutting, pull admission, turn and wake claims, and finishing a run.
#include "processes/process_runtime.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "processes/process_access.hpp"
#include "processes/process_callbacks.hpp"
#include "processes/process_claims.hpp"
#include "processes/process_jobs.hpp"
#include "processes/process_store.hpp"
#include "processes/tests/process_store_fixture.hpp"
#include "projects/session_templates.hpp"
#include "turns/live_turn.hpp"
#include "work/work_record.hpp"

namespace kelto {
namespace {

using testing::ProcessStoreTest;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr std::string_view kAuth = "process peer authentication failed";

TEST(ProcessDeadline, TextGivesMinutesInShortestFormAndUnwrapsToTheDeadline) {
  struct Case {
    milliseconds limit;
    std::string kind;
    std::string text;
  } const cases[] = {
      {60s, "active",
       "Process time limit reached (1 minutes): active budget. Work is paused, not completed."},
      {90s, "waiting",
       "Process time limit reached (1.5 minutes): waiting budget. Work is paused, not completed."},
      {86400s, "overall",
       "Process time limit reached (1440 minutes): overall budget. Work is paused, not completed."},
      {3600s, "", "Process time limit reached (60 minutes). Work is paused, not completed."},
  };
  for (const Case& c : cases) {
    const Error err = processDeadlineError(c.limit, c.kind);
    EXPECT_EQ(err.text(), c.text);
    EXPECT_TRUE(errorIs(err, errDeadlineExceeded())) << c.text;
    ASSERT_NE(processDeadlineOf(Error::wrap("turn", err)), nullptr);
    EXPECT_EQ(processDeadlineOf(err)->kind, c.kind);
  }
  EXPECT_EQ(processDeadlineOf(Error("other")), nullptr);
}

TEST(ProcessClockLimits, FirstReachedLimitWinsOverallThenWaitingThenActive) {
  ProjectProcess p;
  p.timeout = 3600;
  p.waitTimeout = 0;  // reads as a day
  p.totalTimeout = 7200;
  const ProcessTime t0 = ProcessTime(1000000s);
  struct Case {
    milliseconds sinceStart, active, waiting;
    std::string kind;  // empty: no limit
  } const cases[] = {
      {10min, 59min, 0ms, ""},
      {60min, 60min, 0ms, "active"},
      {119min, 10min, 86399s, ""},
      {119min, 10min, 86400s, "waiting"},
      {120min, 10min, 100min, "overall"},
      {120min, 60min, 86400s, "overall"},
  };
  for (const Case& c : cases) {
    ProcessClock clock{.start = t0, .active = c.active, .waiting = c.waiting};
    auto err = clock.exceeded(t0 + c.sinceStart, p);
    if (c.kind.empty()) {
      EXPECT_FALSE(err) << err->text();
      continue;
    }
    ASSERT_TRUE(err) << c.kind;
    EXPECT_EQ(processDeadlineOf(*err)->kind, c.kind);
  }
  p.totalTimeout = 0;  // no overall limit at all
  ProcessClock idle{.start = t0};
  EXPECT_FALSE(idle.exceeded(t0 + 1000h, p));
}

TEST(ProcessClockLimits, AdvanceCountsEachStepByTheFlagOfItsStart) {
  const ProcessTime t0 = ProcessTime(1000000s);
  ProcessClock c{.start = t0, .lastSample = t0};
  c.advance(t0 + 2s, true);    // active until now, waiting from here
  c.advance(t0 + 5s, false);   // 3 s waiting
  c.advance(t0 + 4s, false);   // a clock step back adds nothing
  c.advance(t0 + 10s, false);  // 6 s active
  EXPECT_EQ(c.active, 8s);
  EXPECT_EQ(c.waiting, 3s);
}

TEST(ProcessCallbackBackoff, FiveSecondsDoublingToFifteenMinutes) {
  const std::int64_t want[] = {5, 10, 20, 40, 80, 160, 320, 640, 900, 900, 900};
  for (std::int64_t attempts = 0; attempts < 11; ++attempts) {
    EXPECT_EQ(processCallbackDelay(attempts), want[attempts]) << attempts;
  }
  EXPECT_EQ(processCallbackDelay(1000), 900);
}

TEST(ProcessResultText, CutsToTheLimitsOnACharacterBoundaryWithANote) {
  const std::string note = "\n[Result truncated; open the session for the full answer.]";
  EXPECT_EQ(processResultText("done"), "done");
  const std::string exact(1048576, 'a');
  EXPECT_EQ(processResultText(exact), exact);

  // "é" is two bytes: a cut at 1 MiB falls inside one and steps back.
  std::string twoMB = "x";
  while (twoMB.size() < 2000000) twoMB += "é";
  const std::string cut = processResultText(twoMB);
  ASSERT_TRUE(cut.ends_with(note));
  const std::string body = cut.substr(0, cut.size() - note.size());
  EXPECT_EQ(body.size(), 1048575u);
  EXPECT_TRUE(validUTF8(body));

  // Control characters encode six bytes each: halved until the encoding fits.
  const std::string controls(1048576, '\x01');
  const std::string halved = processResultText(controls);
  ASSERT_TRUE(halved.ends_with(note));
  EXPECT_EQ(halved.size() - note.size(), 262144u);
}

class ProcessRuntimeTest : public ProcessStoreTest {
 protected:
  ProjectProcess enabledProcess(std::int64_t sessions = 2) {
    ProjectProcess p = saved("https://jobs.example/pull");
    exec(
        "UPDATE project_processes SET enabled=1, definition=json_set(definition,'$.max_sessions',?) WHERE "
        "id=?",
        dbArgs(sessions, p.id));
    auto read = readProjectProcess(p.id);
    EXPECT_TRUE(read) << read.error().text();
    return read ? *read : p;
  }
  static processwire::Job job(std::string id, std::string url = "https://jobs.example/cb") {
    processwire::Job j;
    j.id = std::move(id);
    j.callbackURL = std::move(url);
    j.templateJSON = R"({"name":"T","skill":"Say hi"})";
    return j;
  }
  std::vector<std::string> runStates(const std::string& process) {
    return rows("SELECT job_id, state FROM process_runs WHERE process_id='" + process + "' ORDER BY job_id");
  }
};

using ProcessRuntimeEach = testing::OnEachDBBackend<ProcessRuntimeTest>;

TEST_P(ProcessRuntimeEach, APullBatchIsAdmittedWholeOrRefusedWhole) {
  const ProjectProcess p = enabledProcess(2);
  struct Case {
    std::vector<processwire::Job> jobs;
    std::int64_t limit;
    std::string error;
  } const cases[] = {
      {{job("a"), job("b"), job("c")}, 2, std::string(kAuth) + ": server exceeded the requested batch size"},
      {{job("")}, 2, std::string(kAuth) + ": invalid job ID or callback origin"},
      {{job(std::string(201, 'j'))}, 2, std::string(kAuth) + ": invalid job ID or callback origin"},
      {{job("a"), job("a")}, 2, std::string(kAuth) + ": invalid job ID or callback origin"},
      {{job("a", "https://elsewhere.example/cb")},
       2,
       std::string(kAuth) + ": invalid job ID or callback origin"},
      {{job("a", "http://jobs.example/cb")}, 2, std::string(kAuth) + ": invalid job ID or callback origin"},
  };
  for (const Case& c : cases) {
    auto r = reserveProcessJobsForPull(c.jobs, c.limit, p);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_TRUE(r.error().is(processwire::errAuthentication()));
  }
  EXPECT_TRUE(runStates(p.id).empty());

  auto first = reserveProcessJobsForPull({job("a"), job(std::string(200, 'j'))}, 2, p);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->size(), 2u);
  EXPECT_EQ(rows("SELECT state, active_limit_seconds, length(request_id) FROM process_runs WHERE job_id='a'"),
            std::vector<std::string>{"accepted|3600|36"});

  // The same job again (whitespace in its template is no difference) is neither stored nor run.
  processwire::Job again;
  ASSERT_TRUE(processwire::decodeWireText(
      R"({"id":"a","template":{ "name" : "T",  "skill":"Say hi" },"callback_url":"https://jobs.example/cb"})",
      again));
  EXPECT_EQ(processJobFingerprint(again), processJobFingerprint(job("a")));
  auto repeat = reserveProcessJobsForPull({again}, 1, p);
  ASSERT_TRUE(repeat) << repeat.error().text();
  EXPECT_TRUE(repeat->empty());

  processwire::Job changed = job("a");
  changed.templateJSON = R"({"name":"T","skill":"Say bye"})";
  auto reused = reserveProcessJobsForPull({changed}, 1, p);
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().text(), std::string(kAuth) + ": job ID was reused with different content");

  auto full = reserveProcessJobsForPull({job("c")}, 1, p);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "Process session limit is full");
  EXPECT_EQ(runStates(p.id).size(), 2u);
}

TEST_P(ProcessRuntimeEach, APausedProcessAdmitsNothing) {
  const ProjectProcess p = enabledProcess(2);
  exec("UPDATE project_processes SET enabled=0");
  auto r = reserveProcessJobsForPull({job("a")}, 1, p);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(runStates(p.id).empty());
}

TEST_P(ProcessRuntimeEach, WaitingJobsLeaveTheirSlotAndNeedOneBackToResume) {
  const ProjectProcess p = enabledProcess(1);
  ASSERT_NO_FATAL_FAILURE(addRun(p.id, "job-1", "running"));
  exec("UPDATE process_runs SET session_key='webui:one', turn_owner='old-run:x'");
  exec("INSERT INTO agent_work(session_key, status) VALUES('webui:one','waiting_children')");
  auto read = readProjectProcess(p.id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->executing, 0);
  EXPECT_EQ(read->waiting, 1);

  auto wake = [&]() -> Status {
    auto tx = TRY(agentDB()->begin(Context::background()));
    TRY(reserveProcessWake(Context::background(), tx, "webui:one", "waiting_children"));
    return tx.commit();
  };
  EXPECT_TRUE(wake());
  // A second job takes the one executing slot: the waiting one may not resume.
  ASSERT_NO_FATAL_FAILURE(addRun(p.id, "job-2", "running"));
  auto refused = wake();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(errSessionRunning()));
  // A turn claim of the waiting job is refused the same way and claims nothing.
  auto claim = reserveProcessTurn("webui:one");
  ASSERT_FALSE(claim);
  EXPECT_TRUE(claim.error().is(errSessionRunning()));
  EXPECT_EQ(rows("SELECT turn_owner FROM process_runs WHERE job_id='job-1'"),
            std::vector<std::string>{"old-run:x"});

  exec("UPDATE process_runs SET state='finished' WHERE job_id='job-2'");
  claim = reserveProcessTurn("webui:one");
  ASSERT_TRUE(claim) << claim.error().text();
  ASSERT_TRUE(claim->has_value());
  const auto owner = rows("SELECT turn_owner FROM process_runs WHERE job_id='job-1'");
  ASSERT_EQ(owner.size(), 1u);
  EXPECT_TRUE(owner[0].starts_with(processInstancePrefix()));
  read = readProjectProcess(p.id);
  EXPECT_EQ(read->executing, 1);  // claimed by this run: never waiting
  // A newer claim survives the release of an older one.
  exec("UPDATE process_runs SET turn_owner=? WHERE job_id='job-1'",
       dbArgs(processInstancePrefix() + "newer"));
  (**claim)();
  EXPECT_EQ(rows("SELECT turn_owner FROM process_runs WHERE job_id='job-1'"),
            std::vector<std::string>{processInstancePrefix() + "newer"});
  exec("UPDATE process_runs SET turn_owner=''");

  auto none = reserveProcessTurn("webui:no-job");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_P(ProcessRuntimeEach, AFinishedRunIsFinishedOnce) {
  const ProjectProcess p = enabledProcess(1);
  ASSERT_NO_FATAL_FAILURE(addRun(p.id, "job-1", "running"));
  exec("UPDATE project_processes SET next_poll=999");
  ASSERT_TRUE(finishProcessJob("job-1", "answer", "hello", std::nullopt, p));
  EXPECT_EQ(rows("SELECT state, error, CASE WHEN finished_at<>'' THEN 1 ELSE 0 END FROM process_runs"),
            std::vector<std::string>{"answer||1"});
  EXPECT_EQ(rows("SELECT next_poll FROM project_processes"), std::vector<std::string>{"0"});
  ASSERT_TRUE(finishProcessJob("job-1", "failed", "", Error("late"), p));
  EXPECT_EQ(rows("SELECT state FROM process_runs"), std::vector<std::string>{"answer"});
  EXPECT_EQ(rows("SELECT job_id, delivered FROM process_callbacks"), std::vector<std::string>{"job-1|0"});
}

TEST_P(ProcessRuntimeEach, RecoverySettlesTheRunsOfAnUnreadableProcessAndCarriesOn) {
  const ProjectProcess broken = enabledProcess(1);
  const ProjectProcess sound = saved("https://jobs.example/pull");
  ASSERT_NO_FATAL_FAILURE(addRun(broken.id, "job-1", "running"));
  ASSERT_NO_FATAL_FAILURE(addRun(sound.id, "job-2", "accepted"));
  exec("UPDATE project_processes SET peer='{not keys' WHERE id=?", dbArgs(broken.id));
  ASSERT_FALSE(readProjectProcess(broken.id));

  auto st = recoverProjectProcesses();
  ASSERT_TRUE(st) << st.error().text();
  const std::string text(kProcessRestartText);
  EXPECT_EQ(rows("SELECT job_id, state, error FROM process_runs ORDER BY job_id"),
            (std::vector<std::string>{"job-1|interrupted|" + text, "job-2|interrupted|" + text}));
  EXPECT_EQ(rows("SELECT job_id FROM process_callbacks ORDER BY job_id"),
            (std::vector<std::string>{"job-1", "job-2"}));
  // Nothing is live any more, so the user may reset the broken pairing.
  EXPECT_EQ(readProjectProcess(sound.id)->active, 0);
}

TEST_P(ProcessRuntimeEach, TheJobClockCountsUnwatchedTimeAsWaiting) {
  const ProjectProcess p = enabledProcess(1);
  ASSERT_NO_FATAL_FAILURE(addRun(p.id, "job-1", "running"));
  const ProcessTime t0 = std::chrono::time_point_cast<milliseconds>(std::chrono::system_clock::now()) - 1h;
  ProcessClock fresh = loadProcessClock("job-1", t0, t0 + 90s, p);
  EXPECT_EQ(fresh.active, 90s);
  EXPECT_EQ(fresh.waiting, 0s);
  fresh.persist("job-1", t0 + 91s, false, p);  // within 5 s of loading: nothing stored
  EXPECT_EQ(rows("SELECT clock_started_ms FROM process_runs"), std::vector<std::string>{"0"});
  fresh.advance(t0 + 100s, false);
  fresh.persist("job-1", t0 + 100s, true, p);

  // Ten minutes of downtime later.
  ProcessClock again = loadProcessClock("job-1", t0 + 5h, t0 + 100s + 10min, p);
  EXPECT_EQ(again.start, t0);
  EXPECT_EQ(again.active, 100s);
  EXPECT_EQ(again.waiting, 10min);
}

TEST_P(ProcessRuntimeEach, TheJobTemplateComesFromOnePlaceAndNeverBringsItsOwnBypass) {
  ProjectProcess p = enabledProcess(1);
  processwire::Job bare = job("j");
  bare.templateJSON.clear();
  auto none = processJobTemplate(bare, p);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "A template is required");

  processwire::Job inlined = job("j");
  inlined.templateJSON = R"({"name":"T","skill":"Say hi","permission":"bypass"})";
  auto refused = processJobTemplate(inlined, p);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "This process does not permit a per-job inline template");
  p.allowInline = true;
  auto t = processJobTemplate(inlined, p);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->permission, "");
  EXPECT_EQ(t->id, "process:" + p.id + ":j");
  EXPECT_EQ(t->source, "process");
  EXPECT_EQ(t->projectID, project_);

  inlined.templateJSON = R"({"name":"T","skill":")" + std::string(256000, 's') + "\"}";
  auto big = processJobTemplate(inlined, p);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "Inline template is too large");
  inlined.templateJSON = "[1]";
  EXPECT_EQ(processJobTemplate(inlined, p).error().text(), "Invalid inline template");

  // A stored template named by the job keeps its own setting only when it was reviewed here.
  SessionTemplate local{.name = "Local", .permission = "bypass", .skill = "x"};
  auto stored = saveSessionTemplate(local);
  ASSERT_TRUE(stored) << stored.error().text();
  processwire::Job named = bare;
  named.templateID = stored->id;
  auto kept = processJobTemplate(named, p);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->permission, "bypass");
  p.templateID = "tpl_fixed";
  EXPECT_EQ(processJobTemplate(named, p).error().text(), "The job cannot override the process template");
}

KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(ProcessRuntimeEach);

}  // namespace
}  // namespace kelto
