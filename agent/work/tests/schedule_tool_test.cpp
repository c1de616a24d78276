// The schedule_task tool: the conversation from the call's context, the decoder's and the
// operations' own texts, and the shapes of its answers.
#include "work/schedule_tool.hpp"

#include "base/json.hpp"
#include "work/tests/schedule_fixture.hpp"

namespace kelto::testing {
namespace {

using ScheduleToolTest = ScheduleDBTest;

// Runs schedule_task as a tool call would: a context that names the conversation plus raw JSON
// arguments, with JSON text or an error coming back. One schedule is created, run, deleted and
// listed in that order, the run and the deletion using the id from the first answer. A table of
// refused calls follows.
TEST_F(ScheduleToolTest, AnswersAndRefusals) {
  auto created = executeScheduleTask(sessionCtx(), R"({"action":"create","name":"n","every":"30m","prompt":"ping"})");
  ASSERT_TRUE(created) << created.error().text();
  const auto schedule = parseJSON(*created);
  ASSERT_TRUE(schedule);
  EXPECT_EQ((*schedule)["cron_expr"], "@every 30m0s");
  EXPECT_EQ((*schedule)["timezone"], "Local");
  EXPECT_EQ((*schedule)["next_at"].get<std::int64_t>(), (*schedule)["created_at"].get<std::int64_t>() + 1800);
  // For this prompt schedule the answer carries neither the approval flag nor the payload.
  EXPECT_FALSE(schedule->contains("approved"));
  EXPECT_FALSE(schedule->contains("payload"));
  const std::int64_t id = (*schedule)["id"];

  auto run = executeScheduleTask(sessionCtx(), fmt::format(R"({{"action":"run","task_id":{}}})", id));
  ASSERT_TRUE(run) << run.error().text();
  // A run places the prompt in the queue, so its status is still queued here.
  EXPECT_EQ((*parseJSON(*run))["runs"][0]["status"], "queued");
  auto deleted = executeScheduleTask(sessionCtx(), fmt::format(R"({{"action":"delete","task_id":{}}})", id));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, fmt::format(R"({{"ok":true,"task_id":{},"action":"delete"}})", id));
  auto listed = executeScheduleTask(sessionCtx(), R"({"action":"list"})");
  ASSERT_TRUE(listed);
  // Deleting marks the schedule cancelled but keeps it in the list.
  EXPECT_EQ((*parseJSON(*listed))[0]["state"], "cancelled");

  // The second conversation exists, so the history refusal below comes from ownership and not from
  // an unknown session.
  addSession("web:other");
  const std::tuple<Context, std::string, std::string> cases[] = {
      {Context::background(), R"({"action":"list"})",
       "schedule_task requires the current conversation context"},
      {sessionCtx(), R"({"action":"edit"})", "unknown schedule action"},
      {sessionCtx(), R"(["create"])", "json: cannot unmarshal array into a schedule input object"},
      {sessionCtx(), R"({"action":"create","task_id":"x"})", "task_id"},
      {sessionCtx(), R"({"action":"create","name":"n","cron_expr":"@EVERY 1s","prompt":"p"})",
       "interval must be between one minute and one year"},
      {sessionCtx(), R"({"action":"create","name":"n","every":"@EVERY 1s","prompt":"p"})",
       "every must be a duration between 1m and 8760h"},
      {sessionCtx("web:other"), fmt::format(R"({{"action":"history","task_id":{}}})", id),
       "schedule not found in this conversation"},
  };
  for (const auto& [ctx, args, text] : cases) {
    auto r = executeScheduleTask(ctx, args);
    ASSERT_FALSE(r) << args;
    // The expected text may be just a part of the message: for a task_id of the wrong type it is
    // enough that the field is named.
    EXPECT_NE(r.error().text().find(text), std::string::npos) << r.error().text();
  }
}

}  // namespace
}  // namespace kelto::testing
