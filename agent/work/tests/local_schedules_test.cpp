// Schedule creation and update: the refusals that store nothing, the stored forms, the context
// commands at a prompt's edges, the per-conversation limit and the approval of exec schedules.
#include "work/local_schedules.hpp"

#include "base/text.hpp"
#include "work/tests/schedule_fixture.hpp"

namespace kelto::testing {
namespace {

using LocalSchedulesTest = ScheduleDBTest;

// Checks how schedules are created and updated for a conversation on a fixed clock. JSON text is
// decoded to a ScheduleInput, normalized, stored with its content sealed, and read back through
// getLocalSchedule. Refusals are compared by their text, and after the creation refusals the table
// must be empty. The context-command test calls normalizeScheduleContext directly, without a
// stored row. For exec schedules the result also depends on the conversation's permission setting
// and on an approval given earlier in the test.
TEST_F(LocalSchedulesTest, RefusalsCarryTheirTextAndStoreNothing) {
  // The name is one byte over its limit of 200. The prompt shows that 64 KB does not mean 65536
  // here, since 64001 bytes are already refused.
  const std::string longName(201, 'n');
  const std::string longPrompt(64001, 'p');
  // Several inputs sit just outside a range: 59s is under one minute and 8761h is one hour over
  // 8760h. The first run_at lies in the future but has no zone, the second has a zone but lies in
  // the past, and both get the same message. The cron line for 30 February has five valid fields
  // but never occurs. A prompt that is just a context command counts as empty, because the command
  // is taken out first.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"name":"n","every":" 30m","prompt":"ping"})", "every must be a duration between 1m and 8760h"},
      {R"({"name":"n","every":"59s","prompt":"ping"})", "every must be a duration between 1m and 8760h"},
      {R"({"name":"n","every":"8761h","prompt":"ping"})", "every must be a duration between 1m and 8760h"},
      {R"({"name":"n","cron_expr":"@every 30s","prompt":"ping"})",
       "interval must be between one minute and one year"},
      {R"({"name":"n","cron_expr":"@EVERY 1s","prompt":"ping"})",
       "interval must be between one minute and one year"},
      {R"({"name":"n","cron_expr":"@Every 8761h","prompt":"ping"})",
       "interval must be between one minute and one year"},
      {R"({"name":"n","cron_expr":"@EVERY 0s","prompt":"ping"})",
       "interval must be between one minute and one year"},
      {R"({"name":"n","every":"@EVERY 1s","prompt":"ping"})",
       "every must be a duration between 1m and 8760h"},
      {R"({"name":"n","cron_expr":"0 9 * * *","timezone":"Mars/Base","prompt":"ping"})",
       "invalid timezone: unknown time zone Mars/Base"},
      {R"({"name":"n","run_at":"2027-06-01T10:00:00","prompt":"ping"})",
       "run_at must be a future RFC3339 timestamp including timezone"},
      {R"({"name":"n","run_at":"2020-06-01T10:00:00Z","prompt":"ping"})",
       "run_at must be a future RFC3339 timestamp including timezone"},
      {R"({"name":")" + longName + R"(","every":"30m","prompt":"ping"})", "name is required (max 200 bytes)"},
      {R"({"name":"n","every":"30m","prompt":")" + longPrompt + R"("})",
       "prompt is required (max 64 KB); command is only for exec"},
      {R"({"name":"n","every":"30m","prompt":"p","before_action":{"action":"compact","if_usage_above_percent":100.5}})",
       "context threshold must be 0–100 and is only available for compact"},
      {R"({"name":"n","every":"30m","prompt":"p","after_action":{"action":"reset","if_usage_above_percent":10}})",
       "context threshold must be 0–100 and is only available for compact"},
      {R"({"name":"n","every":"30m","prompt":"/reset confirm"})",
       "a scheduled message is required in addition to context actions"},
      {R"({"name":"n","every":"30m","run_at":"2030-01-01T00:00:00Z","prompt":"p"})",
       "provide exactly one of cron_expr (5 fields), every (e.g. 30m), or run_at (RFC3339 with timezone)"},
      {R"({"name":"n","prompt":"p"})",
       "provide exactly one of cron_expr (5 fields), every (e.g. 30m), or run_at (RFC3339 with timezone)"},
      {R"({"name":"n","cron_expr":"CRON_TZ=UTC 0 9 * * *","prompt":"p"})",
       "use the timezone field instead of a cron timezone prefix"},
      {R"({"name":"n","cron_expr":"0 0 30 2 *","prompt":"p"})", "schedule has no upcoming occurrence"},
      {R"({"name":"n","cron_expr":"0 0 * * * *","prompt":"p"})", "expected exactly 5 fields"},
      {R"({"name":"n","kind":"exec","every":"30m","command":"true","after_action":{"action":"reset"}})",
       "context actions require a prompt schedule"},
      {R"({"name":"n","kind":"job","every":"30m","prompt":"p"})", "kind must be prompt or exec"},
      {R"({"name":"n","every":"30m","prompt":"p","timeout_seconds":86401})",
       "timeout_seconds must be between 1 and 86400"},
  };
  for (const auto& [json, text] : cases) {
    auto s = create(json);
    ASSERT_FALSE(s) << json.substr(0, 120);
    // The expected text is searched for as a part, which allows for further detail around it.
    EXPECT_NE(s.error().text().find(text), std::string::npos) << s.error().text();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_schedules"), 0);
  // The input is valid here, so the missing session key in the context is the reason for the
  // refusal.
  auto noSession = createLocalSchedule(Context::background(), *decodeScheduleInput(R"({"name":"n","every":"30m","prompt":"p"})"));
  ASSERT_FALSE(noSession);
  EXPECT_EQ(noSession.error().text(), "schedule_task requires a conversation context");
}

TEST_F(LocalSchedulesTest, StoresTheCanonicalIntervalAndSealsTheContent) {
  const LocalSchedule s = mustCreate(R"({"name":"n","every":"30m","prompt":"ping"})");
  // The interval is stored in one spelling with the smaller units written out: 30m becomes 30m0s,
  // and 90m below becomes 1h30m0s.
  EXPECT_EQ(s.cron, "@every 30m0s");
  EXPECT_EQ(s.timezone, "Local");
  EXPECT_EQ(s.state, "active");
  // The first run comes one interval after creation: 30 minutes are 1800 seconds.
  EXPECT_EQ(s.next, s.created + 1800);
  // The payload column must not show the prompt as plain text; content() on the stored schedule
  // gives it back.
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_schedules WHERE payload LIKE '%ping%'"), 0);
  auto stored = getLocalSchedule(kSession, s.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->content()->prompt, "ping");

  // 1m and 8760h are the two ends of the accepted range, and both pass.
  for (auto [every, stored] : {std::pair{"2h", "@every 2h0m0s"}, {"90m", "@every 1h30m0s"}, {"1m", "@every 1m0s"},
                               {"8760h", "@every 8760h0m0s"}}) {
    EXPECT_EQ(mustCreate(fmt::format(R"({{"name":"n","every":"{}","prompt":"p"}})", every)).cron, stored);
  }

  // 2027-01-15 08:00Z is 10:00 in Jerusalem, so the next 09:00 there is tomorrow 07:00Z.
  const LocalSchedule jerusalem =
      mustCreate(R"({"name":"n","cron_expr":"0 9 * * *","timezone":"Asia/Jerusalem","prompt":"p"})");
  // Cron fields are read in the schedule's own zone, while next is a Unix time in seconds and is
  // printed here in UTC.
  EXPECT_EQ(formatRFC3339(SysTime(std::chrono::seconds(jerusalem.next))), "2027-01-16T07:00:00Z");
}

TEST_F(LocalSchedulesTest, ContextCommandsAtThePromptEdges) {
  // The optional before and after are actions given as fields; storedBefore and storedAfter are
  // what stands once the prompt's own commands have been merged in.
  struct Case {
    std::string prompt;
    std::optional<std::string> before, after;  // given actions
    std::string error;                         // empty: accepted
    std::string stored;
    std::string storedBefore, storedAfter;  // "" for none
  };
  // A command counts at the first or last line and outside a code fence. An unclosed fence keeps
  // /clear confirm as plain text, and a fence line with words after it does not close one, while
  // the properly closed tilde fence lets the command after it work. /clear is stored as reset. A
  // command next to a given action is accepted when both mean the same and refused when they
  // differ, so /clear with compact conflicts.
  const Case cases[] = {
      {"/compact confirm\ntext", {}, {}, "", "text", "compact", ""},
      {"/reset confirm\nhello", {}, {}, "", "hello", "reset", ""},
      {"hello\n/clear confirm\r\n", {}, {}, "", "hello", "", "reset"},
      {"```\ncode\n/clear confirm", {}, {}, "", "```\ncode\n/clear confirm", "", ""},
      {"~~~~\ncode\n~~~~\n/compact confirm", {}, {}, "", "~~~~\ncode\n~~~~", "", "compact"},
      {"```sh\ncode\n``` not a close\n/clear confirm", {}, {}, "", "```sh\ncode\n``` not a close\n/clear confirm", "", ""},
      {"/clear confirm\ntext", "compact", {}, "leading context command conflicts with before_action", "", "", ""},
      {"text\n/compact confirm", {}, "reset", "trailing context command conflicts with after_action", "", "", ""},
      {"/reset confirm\ntext", "reset", {}, "", "text", "reset", ""},
      {"/reset confirm\n\n/compact confirm", {}, {}, "a scheduled message is required in addition to context actions",
       "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    ScheduleInput in;
    in.prompt = c.prompt;
    if (c.before) in.beforeAction = ContextAction{*c.before, std::nullopt};
    if (c.after) in.afterAction = ContextAction{*c.after, std::nullopt};
    // The input is changed in place: command lines leave the prompt and become actions.
    Status st = normalizeScheduleContext(in);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(in.prompt, c.stored);
    EXPECT_EQ(in.beforeAction ? in.beforeAction->action : "", c.storedBefore);
    EXPECT_EQ(in.afterAction ? in.afterAction->action : "", c.storedAfter);
  }
}

TEST_F(LocalSchedulesTest, AHundredOpenSchedulesPerConversation) {
  std::int64_t first = 0;
  for (int i = 0; i < kSchedulesPerConversation; ++i) {
    const LocalSchedule s = mustCreate(R"({"name":"n","every":"30m","prompt":"p"})");
    if (i == 0) first = s.id;
  }
  auto refused = create(R"({"name":"n","every":"30m","prompt":"p"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "this conversation already has 100 schedules");
  // Cancelling frees a place at once, since the limit counts open schedules and not the rows ever
  // created.
  ASSERT_TRUE(controlLocalSchedule(kSession, first, "cancel", false));
  EXPECT_TRUE(create(R"({"name":"n","every":"30m","prompt":"p"})"));
}

TEST_F(LocalSchedulesTest, ExecScheduleNeedsAnApprovalForItsOwnCommand) {
  const std::string json = R"({"action":"create","name":"n","kind":"exec","every":"30m","command":"printf hi"})";
  // Gate off: stored unapproved, in the conversation's workspace.
  const LocalSchedule open = mustCreate(json);
  EXPECT_FALSE(open.approved);
  EXPECT_FALSE(open.workspace.empty());

  // From here on the conversation asks for permission, so the same JSON that was stored a moment
  // ago is refused.
  askPermission();
  auto refused = create(json);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "scheduled commands require approval for repeated execution");

  // The user approves the held call for "printf hi"; another command in the same turn is not approved.
  const auto held = scheduleNeedsApproval(kSession, json);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->verb, "authorize scheduled command (including future runs until cancelled)");
  EXPECT_EQ(held->target, "printf hi");
  // The action is recorded first, then the new turn begins, and the user's message is read last,
  // because the approval needs a held action to apply to.
  recordHeldAction(kSession, *held);
  resetApprovalForNewTurn(kSession);
  consumeApproval(kSession, "approve");
  auto other = create(R"({"name":"n","kind":"exec","every":"30m","command":"rm -rf ~"})");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "scheduled commands require approval for repeated execution");
  // The refused command in between did not use up the approval.
  const LocalSchedule approved = mustCreate(json);
  EXPECT_TRUE(approved.approved);
  // The schedule stored while the gate was off stays unapproved, hence one row and not two.
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_schedules WHERE approved=1"), 1);
}

TEST_F(LocalSchedulesTest, UpdateReplacesOnlyThePromptAndName) {
  // The prompt schedule carries an after action that an edit must keep; the exec schedule is there
  // to be refused.
  const LocalSchedule s = mustCreate(R"({"name":"n","every":"30m","prompt":"old","after_action":{"action":"reset"}})");
  const LocalSchedule exec = mustCreate(R"({"name":"x","kind":"exec","every":"30m","command":"true"})");
  // Timing or a command in the input refuses the whole update instead of being ignored. The name
  // may be left out, but a name of blanks is refused, and so is a blank prompt.
  const std::pair<std::string, std::string> refusals[] = {
      {fmt::format(R"({{"task_id":{},"prompt":"new","every":"1h"}})", s.id),
       "update accepts only task_id, prompt and optional name; timing and script changes are not supported"},
      {fmt::format(R"({{"task_id":{},"prompt":"new","command":"ls"}})", s.id),
       "update accepts only task_id, prompt and optional name; timing and script changes are not supported"},
      {fmt::format(R"({{"task_id":{},"prompt":"new","name":"   "}})", s.id), "name must be nonempty and at most 200 bytes"},
      {fmt::format(R"({{"task_id":{},"prompt":"new"}})", exec.id), "only active or paused prompt schedules can be edited"},
      {R"({"task_id":999,"prompt":"new"})", "schedule not found in this conversation"},
      {fmt::format(R"({{"task_id":{},"prompt":"  "}})", s.id), "task_id and a replacement prompt are required (max 64 KB)"},
  };
  for (const auto& [json, text] : refusals) {
    auto r = updateLocalSchedulePrompt(kSession, *decodeScheduleInput(json));
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error().text(), text);
  }
  auto updated = updateLocalSchedulePrompt(kSession, *decodeScheduleInput(fmt::format(R"({{"task_id":{},"prompt":"new","name":" renamed "}})", s.id)));
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(updated->name, "renamed");
  // An edit keeps the timing, so the next run does not move.
  EXPECT_EQ(updated->next, s.next);
  // Reading the schedule again checks what was stored, not just the value returned.
  auto content = getLocalSchedule(kSession, s.id)->content();
  EXPECT_EQ(content->prompt, "new");
  ASSERT_TRUE(content->afterAction);  // kept from the old content
  EXPECT_EQ(content->afterAction->action, "reset");
}

}  // namespace
}  // namespace kelto::testing
