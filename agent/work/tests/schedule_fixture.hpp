// An agent database with the queue, conversation and schedule tables, a conversation to own
// schedules, and helpers that read rows back.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "core/request_context.hpp"
#include "models/plimbo_session.hpp"
#include "ops/ops_schema.hpp"
#include "projects/tests/project_db_fixture.hpp"
#include "session/session_prefs.hpp"
#include "turns/execution_history.hpp"
#include "turns/permission_gate.hpp"
#include "turns/turn_schema.hpp"
#include "work/local_schedules.hpp"
#include "work/scheduler.hpp"

namespace kelto::testing {

// Builds a database with a clock fixed at kNow and one conversation, kSession, that owns the
// schedules. SetUp creates the tables, publishes a config with a workspace, resets the scheduler
// and adds the conversation. create and mustCreate then take JSON through the decoder to
// createLocalSchedule under a context that names the conversation. TearDown stops running
// schedules before it puts back the clock, hooks and approval.
class ScheduleDBTest : public ProjectDBTest {
 protected:
  static constexpr std::int64_t kNow = 1'800'000'000;  // 2027-01-15T08:00:00Z

  void SetUp() override {
    ProjectDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Schedules without a zone are stored with Local, so the process zone is fixed to keep
    // computed times the same on any machine; tzset makes the change take effect.
    setenv("TZ", "UTC", 1);
    tzset();
    for (auto step : {ensureMessageQueue, createArchivedToolSteps, initExecutionHistory, ensurePlimboSessionSchema,
                      ensureLockSchema, ensureProjectRetention, ensureLocalSchedules}) {
      auto st = step(*agentDB());
      ASSERT_TRUE(st) << st.error().text();
    }
    Config c = *config();
    c.workspaceDir = dir_.file("workspace");
    publishConfig(c);
    setScheduleClockForTesting(kNow);
    resetSchedulerForTesting();
    addSession(kSession);
  }

  void TearDown() override {
    // Runs must end before the hooks and the database are taken away from them.
    stopAll();
    setScheduleClockForTesting(std::nullopt);
    setSchedulerHooks({});
    resetApprovalForNewTurn(kSession);
    ProjectDBTest::TearDown();
  }

  // Cancels what still runs and lets the runs record themselves.
  void stopAll() {
    for (const std::string& s : sessions_) stopSessionSchedules(s);
    EXPECT_TRUE(waitSchedulerIdleForTesting(std::chrono::seconds(10)));
  }

  void addSession(const std::string& key) {
    // The conflict clause lets the same key be added twice without a second row.
    exec("INSERT INTO session_meta(session_key) VALUES(?) ON CONFLICT(session_key) DO NOTHING", dbArgs(key));
    sessions_.push_back(key);
  }

  Context sessionCtx(const std::string& key = kSession) const {
    return withSessionKeyValue(Context::background(), key);
  }

  Result<LocalSchedule> create(const std::string& json, const std::string& key = kSession) {
    auto in = decodeScheduleInput(json);
    // A decoding error is returned the same way as a refusal by the operation, so tests can check
    // both alike.
    if (!in) return fail(in.error());
    return createLocalSchedule(sessionCtx(key), *in);
  }

  LocalSchedule mustCreate(const std::string& json, const std::string& key = kSession) {
    auto s = create(json, key);
    EXPECT_TRUE(s) << json << ": " << s.error().text();
    // After a failed creation the caller gets an empty schedule, and the failure is already
    // recorded.
    return s.value_or(LocalSchedule{});
  }

  void askPermission(const std::string& key = kSession) {
    SessionPrefsChange change;
    change.permission = "ask";
    auto st = setSessionPrefsWithOptions(key, change);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(st) << st.error().text();
  }

  template <class T>
  T scalar(const std::string& sql, const DBArgs& args = {}) {
    T v{};
    auto st = agentDB()->queryRow(Context::background(), sql, args, v);
    EXPECT_TRUE(st) << sql << ": " << st.error().text();
    return v;
  }

  std::int64_t count(const std::string& sql, const DBArgs& args = {}) { return scalar<std::int64_t>(sql, args); }

  static inline const std::string kSession = "web:sched";
  std::vector<std::string> sessions_;
};

}  // namespace kelto::testing
