// Local schedule definitions: schema, records, sealed content, timing, rules, creation and the
// prompt update.
#include "work/local_schedules.hpp"

#include <atomic>
#include <cmath>
#include <mutex>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli_engines/engine_choice.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/request_context.hpp"
#include "core/session_write_gate.hpp"
#include "core/store.hpp"
#include "projects/project_schema.hpp"
#include "projects/project_store.hpp"
#include "session/session_prefs.hpp"
#include "session/workspace.hpp"
#include "subagents/subagent_services.hpp"
#include "turns/execution_history.hpp"
#include "turns/permission_gate.hpp"
#include "work/scheduled_context.hpp"
#include "work/scheduler.hpp"
#include "work/work_schema.hpp"

namespace kelto {

namespace {

using OJson = nlohmann::ordered_json;

// Defines scheduled tasks from JSON input to the stored row. Creation and prompt updates lift
// context commands out of the prompt, check the conversation's tool policy, seal the text and
// actions into one payload, and write the row. Name, timing and state stay in plain columns, so
// due rows can be selected without opening the payload; content() opens it when the text is
// needed. Both writers take the scheduler mutex first and the session write gate second, then
// check that the conversation is still available. ensureLocalSchedules has to run before them,
// since it creates the tables and the triggers that keep runs in step with the message queue.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS local_schedules (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_key TEXT NOT NULL,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  cron_expr TEXT NOT NULL DEFAULT '',
  timezone TEXT NOT NULL DEFAULT 'Local',
  run_at INTEGER NOT NULL DEFAULT 0,
  payload TEXT NOT NULL,
  workspace TEXT NOT NULL DEFAULT '',
  timeout_seconds INTEGER NOT NULL DEFAULT 300,
  state TEXT NOT NULL DEFAULT 'active',
  approved INTEGER NOT NULL DEFAULT 0,
  next_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS local_schedule_due ON local_schedules(state, next_at);
CREATE INDEX IF NOT EXISTS local_schedule_session ON local_schedules(session_key, id);
CREATE TABLE IF NOT EXISTS local_schedule_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  schedule_id INTEGER NOT NULL,
  status TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  finished_at INTEGER NOT NULL DEFAULT 0,
  exit_code INTEGER,
  output TEXT NOT NULL DEFAULT '',
  queue_id TEXT NOT NULL DEFAULT '',
  process_group INTEGER NOT NULL DEFAULT 0,
  process_start TEXT NOT NULL DEFAULT '',
  answer_pending INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS local_schedule_history ON local_schedule_runs(schedule_id, id);
CREATE UNIQUE INDEX IF NOT EXISTS local_schedule_running ON local_schedule_runs(schedule_id) WHERE status='running';
CREATE INDEX IF NOT EXISTS local_schedule_queued ON local_schedule_runs(queue_id) WHERE status='queued'
)sql";

// A row that left the queue unclaimed discards its run. Removing a conversation removes its
// schedules; archiving it pauses them; both drop their pending prompts.
constexpr std::string_view kTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS local_schedule_prompt_removed
AFTER UPDATE OF state ON chat_message_queue
WHEN OLD.state='pending' AND NEW.state='delivered'
BEGIN
  UPDATE local_schedule_runs SET status='discarded', finished_at=unixepoch()
  WHERE queue_id=NEW.id AND status='queued';
END;
CREATE TRIGGER IF NOT EXISTS local_schedule_remove_session
AFTER DELETE ON session_meta
BEGIN
  DELETE FROM chat_message_queue WHERE state='pending' AND id IN (
    SELECT r.queue_id FROM local_schedule_runs r JOIN local_schedules s ON s.id=r.schedule_id
    WHERE s.session_key=OLD.session_key AND r.queue_id<>'');
  DELETE FROM scheduled_context_actions WHERE run_id IN (
    SELECT r.id FROM local_schedule_runs r JOIN local_schedules s ON s.id=r.schedule_id
    WHERE s.session_key=OLD.session_key);
  DELETE FROM local_schedule_runs WHERE schedule_id IN (
    SELECT id FROM local_schedules WHERE session_key=OLD.session_key);
  DELETE FROM local_schedules WHERE session_key=OLD.session_key;
END;
CREATE TRIGGER IF NOT EXISTS local_schedule_archive_session
AFTER UPDATE OF archived ON session_meta
WHEN NEW.archived=1
BEGIN
  UPDATE local_schedules SET state='paused', next_at=0 WHERE session_key=NEW.session_key AND state='active';
  DELETE FROM chat_message_queue WHERE state='pending' AND id IN (
    SELECT r.queue_id FROM local_schedule_runs r JOIN local_schedules s ON s.id=r.schedule_id
    WHERE s.session_key=NEW.session_key AND r.queue_id<>'');
END
)sql";

// A consumed row delivers its run, whose answer is pending until the turn ends
// (finishScheduledPromptTurn); one still pending at start-up was cut by a crash.
constexpr std::string_view kDeliveredTrigger = R"sql(
CREATE TRIGGER local_schedule_prompt_delivered
AFTER UPDATE OF state ON chat_message_queue
WHEN OLD.state='claimed' AND NEW.state='delivered'
BEGIN
  UPDATE local_schedule_runs SET status='delivered', finished_at=unixepoch(), answer_pending=1
  WHERE queue_id=NEW.id AND status='queued';
END
)sql";

// Unix seconds; zero means the real clock. Atomic because scheduleNow may read it on one thread
// while a test sets it on another.
std::atomic<std::int64_t> g_fixedNow{0};

// An exact key wins over one that differs only in case, wherever each stands in the object. A
// missing or null field leaves out untouched, which later code reads as "not given", unlike an
// explicit action of "none".
Status readActionField(const nlohmann::json& obj, std::string_view key, std::optional<ContextAction>& out) {
  const nlohmann::json* v = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) {
      v = &it.value();
      break;
    }
  }
  if (v == nullptr) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (equalFoldASCII(it.key(), key)) {
        v = &it.value();
        break;
      }
    }
  }
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return failf("json: cannot unmarshal {} into field {} of type contextAction", jsonKind(*v), key);
  ContextAction a;
  TRY(readField(*v, "action", a.action, KeyMatch::kFoldCase));
  double above = 0;
  // Presence is tracked apart from the number because 0 is a valid threshold: a value of 0 gives
  // above = 0, while a missing or null one leaves above empty.
  bool hasAbove = false;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (equalFoldASCII(it.key(), "if_usage_above_percent") && !it.value().is_null()) hasAbove = true;
  }
  if (hasAbove) {
    TRY(readField(*v, "if_usage_above_percent", above, KeyMatch::kFoldCase));
    a.above = above;
  }
  out = std::move(a);
  return {};
}

// Reads tool input and opened payloads alike, so its keys must stay the ones that
// toJSON(ScheduleInput) writes.
Result<ScheduleInput> decodeScheduleObject(const nlohmann::json& j) {
  if (!j.is_object()) return failf("json: cannot unmarshal {} into a schedule input object", jsonKind(j));
  ScheduleInput in;
  constexpr KeyMatch f = KeyMatch::kFoldCase;
  TRY(readField(j, "action", in.action, f));
  TRY(readField(j, "task_id", in.taskID, f));
  TRY(readField(j, "session_key", in.session, f));
  TRY(readField(j, "name", in.name, f));
  TRY(readField(j, "kind", in.kind, f));
  TRY(readField(j, "cron_expr", in.cron, f));
  TRY(readField(j, "every", in.every, f));
  TRY(readField(j, "timezone", in.timezone, f));
  TRY(readField(j, "run_at", in.runAt, f));
  TRY(readField(j, "prompt", in.prompt, f));
  TRY(readField(j, "command", in.command, f));
  TRY(readField(j, "timeout_seconds", in.timeout, f));
  TRY(readField(j, "before", in.before, f));
  TRY(readActionField(j, "before_action", in.beforeAction));
  TRY(readActionField(j, "after_action", in.afterAction));
  // An explicit 0 counts as not given: creation turns it into 300 seconds, and a prompt update
  // accepts it where any other timeout is refused.
  in.timeoutGiven = in.timeout != 0;
  return in;
}

// "/clear confirm" and "/reset confirm" reset, "/compact confirm" compacts.
std::optional<std::string> contextCommand(std::string_view line) {
  // Lines are split at the line feed, so text with CRLF endings still carries the carriage return
  // here. Beyond that the match is exact: "/clear" alone, or with a trailing space, stays ordinary
  // prompt text.
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line == "/clear confirm" || line == "/reset confirm") return "reset";
  if (line == "/compact confirm") return "compact";
  return std::nullopt;
}

// Strips line breaks only, so the indentation of the first line survives.
std::string_view trimNewlines(std::string_view s) {
  while (!s.empty() && (s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Whether a code fence is still open after these lines.
bool fenceOpen(const std::vector<std::string>& lines, size_t count) {
  char fenceChar = 0;
  size_t fenceLen = 0;
  for (size_t i = 0; i < count; ++i) {
    const std::string_view t = trimSpace(lines[i]);
    // The line was trimmed first, so a fence counts at any indentation.
    if (t.empty() || (t[0] != '`' && t[0] != '~')) continue;
    size_t run = 0;
    while (run < t.size() && t[run] == t[0]) ++run;
    // Outside a fence, three or more marks open one. Inside, only a line made wholly of the same
    // mark, at least as long as the opener, closes it: after "````" a "```" line is content, and
    // so is "~~~~".
    if (fenceChar == 0) {
      if (run >= 3) {
        fenceChar = t[0];
        fenceLen = run;
      }
    } else if (t[0] == fenceChar && run >= fenceLen && run == t.size()) {
      fenceChar = 0;
    }
  }
  return fenceChar != 0;
}

// Tells whether there is work to do. An explicit "none" is no work but still a given value, so
// callers that care whether the field was set test the optional itself.
bool realAction(const std::optional<ContextAction>& a) { return a && a->action != "none"; }

// Both the general tool policy and the conversation's own must allow the tool. The first is asked
// with a background context, so nothing in the caller's context affects the answer.
Status toolAllowedForSession(std::string_view session, std::string_view tool) {
  if (!isToolAllowed(Context::background(), tool) || !sessionToolPolicy(session).allows(tool)) {
    return failf("{} is disabled for this conversation", tool);
  }
  return {};
}

// Both bounds are inclusive, from 1 minute to 8760 hours (365 days). The caller replaces the short
// error with its own text.
Result<std::chrono::nanoseconds> userInterval(std::string_view text) {
  auto d = parseDuration(text);
  if (!d || *d < std::chrono::minutes(1) || *d > std::chrono::hours(8760)) return fail("bad interval");
  return *d;
}

}  // namespace

std::int64_t scheduleNow() {
  if (const std::int64_t fixed = g_fixedNow.load(); fixed > 0) return fixed;
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An empty optional stores 0 and so returns to the real clock.
void setScheduleClockForTesting(std::optional<std::int64_t> fixed) { g_fixedNow.store(fixed.value_or(0)); }

OJson toJSON(const ContextAction& a) {
  OJson j;
  j["action"] = a.action;
  // Left out when unset, so a round trip through JSON keeps "no threshold" distinct from a
  // threshold of 0.
  if (a.above) j["if_usage_above_percent"] = *a.above;
  return j;
}

// The sealed payload is made from this and read back by decodeScheduleObject, so a renamed key
// would make stored schedules lose that field. timeoutGiven is not written; decoding derives it
// again from the timeout.
OJson toJSON(const ScheduleInput& in) {
  OJson j;
  j["action"] = in.action;
  j["task_id"] = in.taskID;
  j["session_key"] = in.session;
  j["name"] = in.name;
  j["kind"] = in.kind;
  j["cron_expr"] = in.cron;
  j["every"] = in.every;
  j["timezone"] = in.timezone;
  j["run_at"] = in.runAt;
  j["prompt"] = in.prompt;
  j["command"] = in.command;
  j["timeout_seconds"] = in.timeout;
  j["before"] = in.before;
  if (in.beforeAction) j["before_action"] = toJSON(*in.beforeAction);
  if (in.afterAction) j["after_action"] = toJSON(*in.afterAction);
  return j;
}

// The sealed payload and the approval flag are left out. Prompt, command and actions appear only
// if the caller has filled them in, since a row scan leaves them empty.
OJson toJSON(const LocalSchedule& s) {
  OJson j;
  j["id"] = s.id;
  j["session_key"] = s.session;
  j["name"] = s.name;
  j["kind"] = s.kind;
  j["cron_expr"] = s.cron;
  j["timezone"] = s.timezone;
  j["run_at"] = s.runAt;
  if (!s.workspace.empty()) j["workspace"] = s.workspace;
  j["timeout_seconds"] = s.timeout;
  j["state"] = s.state;
  j["next_at"] = s.next;
  j["created_at"] = s.created;
  if (!s.prompt.empty()) j["prompt"] = s.prompt;
  if (!s.command.empty()) j["command"] = s.command;
  if (s.restricted) j["restricted"] = true;
  if (s.beforeAction) j["before_action"] = toJSON(*s.beforeAction);
  if (s.afterAction) j["after_action"] = toJSON(*s.afterAction);
  return j;
}

Result<ScheduleInput> decodeScheduleInput(std::string_view raw) {
  const nlohmann::json j = TRY(parseJSON(raw));
  return decodeScheduleObject(j);
}

Result<std::optional<ContextAction>> decodeContextAction(std::string_view text) {
  const nlohmann::json j = TRY(parseJSON(text));
  std::optional<ContextAction> out;
  // Wrapped in a one-key object so that a bare action goes through the same checks as a field; a
  // JSON null therefore gives an empty optional.
  TRY(readActionField(nlohmann::json{{"a", j}}, "a", out));
  return out;
}

Status ensureLocalSchedules(Database& db) {
  const Context ctx = Context::background();
  TRY(db.exec(ctx, kSchema));
  // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a database made before this
  // column gets it here. The delivered trigger writes it.
  TRY(addColumns(db, "local_schedule_runs", {"answer_pending INTEGER NOT NULL DEFAULT 0"}));
  // Comes before the triggers because the one for removed conversations deletes from
  // scheduled_context_actions.
  TRY(ensureScheduledContextActions(db));
  TRY(db.exec(ctx, kTriggers));
  // The usual start ends here with no write. IF NOT EXISTS would not do for this trigger, as it
  // would keep an outdated definition.
  if (sqliteTriggersCurrent(db, {{"local_schedule_prompt_delivered", kDeliveredTrigger}})) return {};
  // Made anew in one transaction, so an older database gets the current definition and no row is
  // consumed between the two.
  DBTx tx = TRY(db.begin(ctx));
  TRY(tx.exec(ctx, "DROP TRIGGER IF EXISTS local_schedule_prompt_delivered"));
  TRY(tx.exec(ctx, kDeliveredTrigger));
  return tx.commit();
}

// The argument order must match kScheduleColumns. Only the sealed payload is loaded; the prompt,
// command and actions need content().
Result<LocalSchedule> scanLocalSchedule(DBRows& rows) {
  LocalSchedule s;
  TRY(rows.scan(s.id, s.session, s.name, s.kind, s.cron, s.timezone, s.runAt, s.payload, s.workspace, s.timeout,
                s.state, s.approved, s.next, s.created));
  return s;
}

// The session is part of the lookup, so an id that belongs to another conversation gives the same
// no-rows error as one that does not exist.
Result<LocalSchedule> getLocalSchedule(std::string_view session, std::int64_t id) {
  auto db = agentDB();
  if (!db) return fail("database is not open");
  DBRows rows = TRY(db->query(Context::background(),
                              fmt::format("SELECT {} FROM local_schedules WHERE id=? AND session_key=?",
                                          kScheduleColumns),
                              dbArgs(id, session)));
  if (!rows.next()) {
    // next() returns false on a read error as well as at the end, so the error is checked first;
    // otherwise a failed read would pass for a missing schedule.
    TRY(rows.err());
    return fail(errNoRows());
  }
  LocalSchedule s = TRY(scanLocalSchedule(rows));
  (void)rows.close();
  return s;
}

Result<ScheduleInput> LocalSchedule::content() const {
  OpenedExecution opened = TRY(openExecution(payload));
  return decodeScheduleObject(opened.input);
}

// A one-off returns its time until that time is reached and 0, meaning no further run, from then
// on: with runAt 1000, t = 999 gives 1000 and t = 1000 gives 0. Otherwise the cron expression is
// evaluated in the schedule's own time zone.
Result<std::int64_t> LocalSchedule::nextAfter(std::int64_t t) const {
  if (runAt > 0) return t < runAt ? runAt : 0;
  const TimeZone zone = TRY(scheduleLocation(timezone));
  const CronSchedule parsed = TRY(parseCron(cron));
  return cronNext(parsed, zone, t);
}

Result<TimeZone> scheduleLocation(std::string_view name) { return loadTimeZone(name); }

Result<std::string> sealScheduleContent(const ScheduleInput& content) {
  // Starts from an empty input and copies just four fields, so timing, name and session are not
  // stored a second time in the payload, where they could drift from the columns.
  ScheduleInput sealed;
  sealed.prompt = content.prompt;
  sealed.command = content.command;
  sealed.beforeAction = content.beforeAction;
  sealed.afterAction = content.afterAction;
  // toJSON builds an ordered object; dumping and parsing it gives the plain json type used for
  // sealing.
  const nlohmann::json input = nlohmann::json::parse(toJSON(sealed).dump());
  return sealExecution(nullptr, input, "");
}

Status scheduledSessionAvailable(std::string_view session) {
  auto db = agentDB();
  if (!db) return fail("conversation is unavailable");
  // Optional so that a NULL column can be read; it counts as not archived.
  std::optional<std::int64_t> archived;
  if (auto st = db->queryRow(Context::background(), "SELECT archived FROM session_meta WHERE session_key=?",
                             dbArgs(session), archived);
      !st) {
    // A missing session row and a failed query both end here, so a schedule is refused whenever
    // the conversation's state cannot be established.
    return fail("conversation is unavailable");
  }
  if (archived.value_or(0) != 0 || sessionRemovedByRetention(session)) {
    return fail("conversation is archived or removed");
  }
  return {};
}

Status scheduledToolsAllowed(const LocalSchedule& schedule) {
  TRY(toolAllowedForSession(schedule.session, "schedule_task"));
  // A command schedule needs the shell tool besides the scheduling tool, so turning off shell for
  // a conversation also blocks its scheduled commands.
  if (schedule.kind == "exec") TRY(toolAllowedForSession(schedule.session, "shell"));
  return {};
}

Status validateContextAction(const std::optional<ContextAction>& a) {
  if (!a) return {};
  if (a->action != "none" && a->action != "compact" && a->action != "reset") {
    return fail("context action must be none, compact or reset");
  }
  // The finite check is needed because NaN compares false with both bounds and would pass the
  // range test. Reset with a threshold fails even when the number is in range.
  if (a->above && (!std::isfinite(*a->above) || *a->above < 0 || *a->above > 100 || a->action != "compact")) {
    return fail("context threshold must be 0–100 and is only available for compact");
  }
  return {};
}

Status validateScheduledContextSupport(std::string_view session, const std::optional<ContextAction>& a) {
  TRY(validateContextAction(a));
  // Absent and "none" need no tool, so they pass whatever the policy.
  if (!realAction(a)) return {};
  const std::string_view tool = a->action == "reset" ? "reset_context" : "compact_context";
  TRY(toolAllowedForSession(session, tool));
  if (!subagentToolAllowed(Context::background(), session, tool)) {
    return failf("{} is disabled for this conversation", tool);
  }
  const std::string engine = sessionCLIEngine(session);
  // With this agent type the action is possible only when the conversation runs on a CLI engine;
  // an empty engine name means it does not.
  if (config()->agentType == "hermes" && engine.empty()) {
    return fail("this engine does not support scheduled context actions");
  }
  if (a->action == "compact" && engine == "claude-code") {
    return fail(
        "Claude CLI manages its own compaction; scheduled reset is available, but compact requires its native "
        "command");
  }
  return {};
}

// Turns command lines at the edges of a prompt into actions. "/clear confirm", "Sum up the news",
// "/compact confirm" on three lines becomes before = reset, prompt = "Sum up the news", after =
// compact. A command line that contradicts an explicit field is an error, even if that field is
// "none". It changes the input in place and must run before the prompt text or the actions are
// checked.
Status normalizeScheduleContext(ScheduleInput& in) {
  if (in.kind == "exec") {
    if (realAction(in.beforeAction) || realAction(in.afterAction)) {
      return fail("context actions require a prompt schedule");
    }
    return {};
  }
  std::vector<std::string> lines = split(trimNewlines(in.prompt), "\n");
  if (!lines.empty()) {
    if (auto cmd = contextCommand(lines.front())) {
      if (in.beforeAction && in.beforeAction->action != *cmd) {
        return fail("leading context command conflicts with before_action");
      }
      // A matching explicit action is kept as given, so its threshold survives: compact above 80
      // with a leading "/compact confirm" stays at 80.
      if (!in.beforeAction) in.beforeAction = ContextAction{*cmd, std::nullopt};
      // Removed before the last line is examined, so a prompt that is just "/clear confirm"
      // becomes a before action only and then fails for want of a message.
      lines.erase(lines.begin());
    }
  }
  if (!lines.empty()) {
    // A last line inside an open code fence is part of quoted text, not a command. The count
    // leaves out that line itself.
    if (auto cmd = contextCommand(lines.back()); cmd && !fenceOpen(lines, lines.size() - 1)) {
      if (in.afterAction && in.afterAction->action != *cmd) {
        return fail("trailing context command conflicts with after_action");
      }
      if (!in.afterAction) in.afterAction = ContextAction{*cmd, std::nullopt};
      lines.pop_back();
    }
  }
  in.prompt = std::string(trimNewlines(join(lines, "\n")));
  if (trimSpace(in.prompt).empty()) return fail("a scheduled message is required in addition to context actions");
  TRY(validateContextAction(in.beforeAction));
  TRY(validateContextAction(in.afterAction));
  return {};
}

OutOfBoxAction scheduleApprovalAction(std::string_view target, std::string_view rawArgs) {
  return OutOfBoxAction{.tool = "schedule_task",
                        .verb = std::string(kScheduleApprovalVerb),
                        .target = std::string(target),
                        .rawArgs = std::string(rawArgs)};
}

// Everything that needs no lock is checked and sealed first; the locks are held only for the
// availability check, the count and the insert. The input is taken by value because the steps
// rewrite it.
Result<LocalSchedule> createLocalSchedule(const Context& ctx, ScheduleInput in) {
  const std::int64_t now = scheduleNow();
  LocalSchedule s;
  s.session = sessionKeyFromCtx(ctx);
  s.name = std::string(trimSpace(in.name));
  in.cron = std::string(trimSpace(in.cron));
  s.timezone = std::string(trimSpace(in.timezone));
  s.kind = in.kind.empty() ? "prompt" : in.kind;
  if (s.timezone.empty()) s.timezone = "Local";
  // Only zero takes the default; a negative timeout reaches the range check and fails.
  s.timeout = in.timeout == 0 ? 300 : in.timeout;
  s.state = "active";
  s.created = now;
  if (s.session.empty() || s.session.size() > 512) return fail("schedule_task requires a conversation context");
  if (s.name.empty() || s.name.size() > 200) return fail("name is required (max 200 bytes)");
  if (s.kind != "prompt" && s.kind != "exec") return fail("kind must be prompt or exec");
  if (s.timeout < 1 || s.timeout > 86400) return fail("timeout_seconds must be between 1 and 86400");
  // Reads the session and kind, so both must be set by now.
  TRY(scheduledToolsAllowed(s));
  TRY(normalizeScheduleContext(in));
  TRY(validateScheduledContextSupport(s.session, in.beforeAction));
  TRY(validateScheduledContextSupport(s.session, in.afterAction));
  s.beforeAction = in.beforeAction;
  s.afterAction = in.afterAction;

  if (s.kind == "prompt") {
    if (trimSpace(in.prompt).empty() || in.prompt.size() > kScheduleTextLimit || !in.command.empty()) {
      return fail("prompt is required (max 64 KB); command is only for exec");
    }
  } else {
    if (trimSpace(in.command).empty() || in.command.size() > kScheduleTextLimit || !in.prompt.empty()) {
      return fail("command is required (max 64 KB); prompt is only for prompt schedules");
    }
    // Read once, so the approval check and the stored flag rest on the same setting.
    const bool gate = effectivePermissionGate(s.session);
    // Only an approval given for this very command counts, not any approval of the turn.
    if (gate && !approvalCovers(s.session, scheduleApprovalAction(in.command, ""))) {
      return fail("scheduled commands require approval for repeated execution");
    }
    // True means the gate was on and an approval covered this command; with the gate off the row
    // records no approval.
    s.approved = gate;
    s.workspace = TRY(prepareToolWorkspace(ctx));
  }

  // Blank strings count as not given. None or two of the three forms are refused, so a row is
  // either a one-off with run_at or a repeating one with a cron expression.
  int forms = 0;
  for (const std::string* v : {&in.cron, &in.every, &in.runAt}) {
    if (!trimSpace(*v).empty()) ++forms;
  }
  if (forms != 1) {
    return fail("provide exactly one of cron_expr (5 fields), every (e.g. 30m), or run_at (RFC3339 with timezone)");
  }
  if (!trimSpace(in.every).empty()) {
    auto d = userInterval(in.every);
    if (!d) return fail("every must be a duration between 1m and 8760h");
    // Intervals are stored as a cron descriptor, so nextAfter has a single repeating form to
    // handle.
    in.cron = "@every " + formatDuration(*d);
  }
  // The parser takes descriptors in any case, so the bound goes on what it parsed.
  if (toLowerASCII(in.cron).starts_with("@every ")) {
    auto parsed = parseCron(in.cron);
    if (!parsed || parsed->every < std::chrono::minutes(1) || parsed->every > std::chrono::hours(8760)) {
      return fail("interval must be between one minute and one year");
    }
  }
  // Searched anywhere in the text, so "CRON_TZ=" is caught too. A zone in the expression would
  // compete with the timezone column.
  if (in.cron.find("TZ=") != std::string::npos) {
    return fail("use the timezone field instead of a cron timezone prefix");
  }
  if (auto zone = scheduleLocation(s.timezone); !zone) {
    return failWrap("invalid timezone", zone.error());
  }
  s.cron = in.cron;
  if (!trimSpace(in.runAt).empty()) {
    auto at = parseRFC3339(in.runAt);
    const std::int64_t unix =
        at ? std::chrono::duration_cast<std::chrono::seconds>(at->time_since_epoch()).count() : 0;
    // Fractions of a second are dropped before the comparison: with now at 1000, a time of 1000.9
    // becomes 1000 and is refused.
    if (!at || unix <= now) return fail("run_at must be a future RFC3339 timestamp including timezone");
    s.runAt = unix;
  }
  s.next = TRY(s.nextAfter(now));
  if (s.next == 0) return fail("run_at must be at least one second in the future");
  s.payload = TRY(sealScheduleContent(in));

  // Held through the count and the insert, so two concurrent creations cannot both see room for
  // the last schedule.
  std::lock_guard lock(schedulerMutex());
  auto gate = sessionWriteGate().read();
  TRY(scheduledSessionAvailable(s.session));
  auto db = agentDB();
  if (!db) return fail("database is not open");
  std::int64_t open = 0;
  // Paused schedules still take up room; cancelled and completed ones do not.
  TRY(db->queryRow(Context::background(),
                   "SELECT COUNT(*) FROM local_schedules WHERE session_key=? AND state NOT IN ('cancelled','completed')",
                   dbArgs(s.session), open));
  if (open >= kSchedulesPerConversation) return fail("this conversation already has 100 schedules");
  const DBExecResult inserted = TRY(db->exec(
      Context::background(),
      "INSERT INTO local_schedules (session_key, name, kind, cron_expr, timezone, run_at, payload, workspace, "
      "timeout_seconds, state, approved, next_at, created_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
      dbArgs(s.session, s.name, s.kind, s.cron, s.timezone, s.runAt, s.payload, s.workspace, s.timeout, s.state,
             s.approved, s.next, s.created)));
  s.id = inserted.lastInsertID;
  return s;
}

// Replaces the text, and optionally the name and actions, of a prompt schedule. The next run time
// is not touched, so an edit neither delays nor triggers a run.
Result<LocalSchedule> updateLocalSchedulePrompt(std::string_view session, ScheduleInput in) {
  if (in.taskID <= 0 || trimSpace(in.prompt).empty() || in.prompt.size() > kScheduleTextLimit) {
    return fail("task_id and a replacement prompt are required (max 64 KB)");
  }
  if (!in.command.empty() || (!in.kind.empty() && in.kind != "prompt") || !in.cron.empty() || !in.every.empty() ||
      !in.runAt.empty() || !in.timezone.empty() || in.timeoutGiven) {
    return fail("update accepts only task_id, prompt and optional name; timing and script changes are not supported");
  }
  std::optional<std::string> newName;
  // An empty name keeps the current one, but a name of spaces only is an error.
  if (!in.name.empty()) {
    const std::string trimmed(trimSpace(in.name));
    if (trimmed.empty() || trimmed.size() > 200) return fail("name must be nonempty and at most 200 bytes");
    newName = trimmed;
  }
  std::lock_guard lock(schedulerMutex());
  auto gate = sessionWriteGate().read();
  auto loaded = getLocalSchedule(session, in.taskID);
  if (!loaded) {
    // Only a missing row gets the friendly text; a database error is passed on as it is.
    if (errorIs(loaded.error(), errNoRows())) return fail("schedule not found in this conversation");
    return fail(loaded.error());
  }
  LocalSchedule s = std::move(*loaded);
  if (s.kind != "prompt" || (s.state != "active" && s.state != "paused")) {
    return fail("only active or paused prompt schedules can be edited");
  }
  TRY(scheduledSessionAvailable(s.session));
  TRY(scheduledToolsAllowed(s));
  const ScheduleInput current = TRY(s.content());
  in.kind = "prompt";
  TRY(normalizeScheduleContext(in));
  // An action not given keeps the stored one, so removing it takes an explicit "none". This has to
  // follow the normalisation: filled in earlier, a stored compact would conflict with a new
  // leading "/clear confirm".
  if (!in.beforeAction) in.beforeAction = current.beforeAction;
  if (!in.afterAction) in.afterAction = current.afterAction;
  // Kept actions are checked again too, since the tool policy or engine may have changed since
  // they were stored.
  TRY(validateScheduledContextSupport(s.session, in.beforeAction));
  TRY(validateScheduledContextSupport(s.session, in.afterAction));
  ScheduleInput content;
  content.prompt = in.prompt;
  content.beforeAction = in.beforeAction;
  content.afterAction = in.afterAction;
  s.payload = TRY(sealScheduleContent(content));
  if (newName) s.name = *newName;
  auto db = agentDB();
  if (!db) return fail("database is not open");
  TRY(db->exec(Context::background(), "UPDATE local_schedules SET name=?, payload=? WHERE id=? AND session_key=?",
               dbArgs(s.name, s.payload, s.id, s.session)));
  s.beforeAction = in.beforeAction;
  s.afterAction = in.afterAction;
  return s;
}

}  // namespace kelto
