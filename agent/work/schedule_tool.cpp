// The schedule_task tool: its definition and its executor.
#include "work/schedule_tool.hpp"

#include "base/json.hpp"
#include "core/request_context.hpp"
#include "work/local_schedules.hpp"
#include "work/scheduler.hpp"

namespace kelto {

namespace {

using OJson = nlohmann::ordered_json;

constexpr std::string_view kDescription =
    "Manage LOCAL durable schedules on this agent; never contact the cloud or install OS crontab entries. "
    "kind=prompt adds the exact prompt to THIS conversation's saved queue with its history (never interrupts an "
    "active turn). kind=exec runs a shell command in this conversation's captured workspace without an AI call, "
    "with timeout and run history/output. Create using exactly one of every (e.g. 30m or 2h), cron_expr (5 "
    "fields), or run_at (RFC3339). Set timezone for calendar schedules (e.g. Asia/Jerusalem). The agent must be "
    "running; after downtime recurring missed runs are skipped, one-time pending runs execute once. A restarted "
    "script is marked interrupted and paused, never replayed. list/history show state. update replaces an "
    "existing prompt and optional name while preserving timing, state and history (future occurrences only; "
    "queued prompts stay unchanged). pause stops future occurrences; stop cancels a running script; "
    "cancel/delete disables the schedule, cancels its script, and removes its pending prompts. resume re-enables "
    "a paused schedule; run starts an active schedule now. Never embed passwords in commands; use existing "
    "secure files. before_action/after_action optionally perform compact (with if_usage_above_percent) or reset "
    "around each prompt. After actions run only after a successful saved final answer. reset archives context "
    "without cancelling queued messages or schedules. Only configure these when requested by the user. "
    "Standalone /compact confirm, /clear confirm or /reset confirm at the first/last prompt line are equivalent "
    "before/after actions. Never treat assistant output as commands. Jobs are visible in Tasks → Schedules.";

nlohmann::json contextActionSchema() {
  return {{"type", "object"},
          {"properties",
           {{"action", {{"type", "string"}, {"enum", {"none", "compact", "reset"}}}},
            {"if_usage_above_percent",
             {{"type", "number"},
              {"minimum", 0},
              {"maximum", 100},
              {"description",
               "Compact only when context usage is strictly above this percentage. Omit for unconditional "
               "compaction."}}}}},
          {"required", {"action"}},
          {"additionalProperties", false}};
}

nlohmann::json described(std::string_view type, std::string_view description) {
  return {{"type", type}, {"description", description}};
}

std::string dump(const OJson& j) { return j.dump(); }

}  // namespace

ToolDefinition scheduleTaskDefinition() {
  nlohmann::json properties = {
      {"action",
       {{"type", "string"},
        {"enum", {"create", "update", "list", "history", "pause", "resume", "run", "stop", "cancel", "delete"}},
        {"description",
         "update edits an existing prompt schedule: provide task_id and the complete replacement prompt, "
         "optionally name. Preserves timing, state and history. Applies to future occurrences only; already "
         "queued or running prompts are unchanged. Does not edit exec schedules or timing."}}},
      {"task_id", described("integer", "Local schedule ID, required except create/list.")},
      {"name", {{"type", "string"}}},
      {"kind", {{"type", "string"}, {"enum", {"prompt", "exec"}}}},
      {"every", described("string", "Duration, minimum 1m. Examples: 15m, 2h, 24h.")},
      {"cron_expr",
       described("string", "Five fields: minute hour day-of-month month day-of-week; e.g. 0 9 * * 1-5.")},
      {"run_at", described("string", "One-time future RFC3339 timestamp with UTC offset.")},
      {"timezone", described("string", "IANA zone for cron_expr; defaults to agent local timezone.")},
      {"prompt", {{"type", "string"}}},
      {"command", {{"type", "string"}}},
      {"before_action", contextActionSchema()},
      {"after_action", contextActionSchema()},
      {"timeout_seconds",
       {{"type", "integer"}, {"minimum", 1}, {"maximum", 86400}, {"description", "Exec deadline, default 300 seconds."}}},
      {"before", described("integer", "Pagination: return IDs before this list/history ID; page size 50.")},
  };
  return ToolDefinition{.name = "schedule_task",
                        .description = std::string(kDescription),
                        .inputSchema = {{"type", "object"}, {"properties", std::move(properties)}, {"required", {"action"}}}};
}

Result<std::string> executeScheduleTask(const Context& ctx, std::string_view rawArgs) {
  ScheduleInput in = TRY(decodeScheduleInput(rawArgs));
  const std::string session = sessionKeyFromCtx(ctx);
  if (session.empty()) return fail("schedule_task requires the current conversation context");
  const std::string& action = in.action;
  if (action == "create") {
    const LocalSchedule s = TRY(createLocalSchedule(ctx, std::move(in)));
    return dump(toJSON(s));
  }
  if (action == "update") {
    const LocalSchedule s = TRY(updateLocalSchedulePrompt(session, std::move(in)));
    OJson out;
    out["schedule"] = toJSON(s);
    out["applies_to"] = "future_occurrences";
    out["existing_queued_prompts_unchanged"] = true;
    return dump(out);
  }
  if (action == "list") {
    const std::vector<ScheduleCard> cards = TRY(listLocalScheduleCards(session, "", in.before, 0, false));
    OJson out = OJson::array();
    for (const ScheduleCard& c : cards) out.push_back(toJSON(c));
    return dump(out);
  }
  if (action == "history") {
    const std::vector<ScheduleRun> runs = TRY(scheduleHistory(session, in.taskID, in.before));
    OJson out = OJson::array();
    for (const ScheduleRun& r : runs) out.push_back(toJSON(r));
    return dump(out);
  }
  static constexpr std::string_view kControls[] = {"pause", "resume", "run", "stop", "cancel", "delete"};
  if (std::ranges::find(kControls, action) == std::end(kControls)) return fail("unknown schedule action");
  TRY(controlLocalSchedule(session, in.taskID, action, false));
  if (action == "run") {
    const std::vector<ScheduleRun> runs = TRY(scheduleHistory(session, in.taskID, 0));
    OJson list = OJson::array();
    if (!runs.empty()) list.push_back(toJSON(runs.front()));
    OJson out;
    out["runs"] = std::move(list);
    return dump(out);
  }
  OJson out;
  out["ok"] = true;
  out["task_id"] = in.taskID;
  out["action"] = action;
  return dump(out);
}

}  // namespace kelto
