// The schedules route of the web UI: GET reads listings and history, POST schedules a message or
// runs a control with the user's click counted as the approval of an exec schedule.
#include "work/schedule_routes.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"
#include "session/session_prefs.hpp"
#include "session/session_services.hpp"
#include "voice/helper_client.hpp"
#include "work/local_schedules.hpp"
#include "work/scheduler.hpp"
#include "work/view_rules.hpp"

namespace kelto {
namespace {

using OJson = nlohmann::ordered_json;

constexpr std::string_view kChooseTiming =
    "Choose a conversation, message, and either minutes from now or an exact time";

// An id parameter; anything that does not parse counts as 0.
std::int64_t idParam(const http::Request& r, std::string_view name) {
  return std::max<std::int64_t>(0, parseInt(r.query(name)).value_or(0));
}

void answerListing(http::ResponseWriter& w, const std::string& session, const std::string& project,
                   const http::Request& r) {
  const bool upcoming = r.query("upcoming") == "1";
  if (upcoming && session.empty()) return jsonError(w, 400, "Conversation required for upcoming messages");
  auto cards = listLocalScheduleCards(session, project, idParam(r, "before"), idParam(r, "focus_id"), upcoming);
  if (!cards) return jsonError(w, 500, cards.error().text());
  OJson list = OJson::array();
  for (const ScheduleCard& c : *cards) list.push_back(toJSON(c));
  jsonResponse(w, 200, OJson{{"schedules", std::move(list)}});
}

void answerHistory(http::ResponseWriter& w, const std::string& session, std::int64_t id, const http::Request& r) {
  if (session.empty()) return jsonError(w, 400, "Conversation required for history");
  auto runs = scheduleHistory(session, id, idParam(r, "before"));
  if (!runs) return jsonError(w, 404, runs.error().text());
  const bool restricted = templateRestricted(session);
  OJson list = OJson::array();
  for (ScheduleRun& run : *runs) {
    if (restricted) {
      run.output.clear();
      run.contextActions.clear();
    } else {
      run.output = redactSubagentReport(session, run.output);
    }
    list.push_back(toJSON(run));
  }
  jsonResponse(w, 200, OJson{{"runs", std::move(list)}, {"restricted", restricted}});
}

void handleGet(http::ResponseWriter& w, const http::Request& r) {
  const std::string session = r.query("session_key");
  const std::string project = r.query("project_id");
  if (session.empty() == project.empty()) return jsonError(w, 400, "Choose one conversation or project");
  const std::int64_t task = idParam(r, "task_id");
  if (task < 1) return answerListing(w, session, project, r);
  answerHistory(w, session, task, r);
}

OJson actionJSON(const std::optional<ContextAction>& a) { return a ? toJSON(*a) : OJson(nullptr); }

void createMessage(http::ResponseWriter& w, const http::Request& r, ScheduleInput in, std::int64_t afterMinutes) {
  const bool once = in.action == "create_message";
  bool valid = !in.session.empty() && in.taskID == 0 && (in.kind.empty() || in.kind == "prompt") &&
               in.command.empty() && in.cron.empty() && !in.timeoutGiven && afterMinutes >= 0 &&
               !trimSpace(in.prompt).empty();
  const bool hasRunAt = !trimSpace(in.runAt).empty();
  if (once) {
    valid = valid && in.every.empty() && (afterMinutes > 0) != hasRunAt;
  } else {
    valid = valid && !in.every.empty() && afterMinutes == 0 && in.runAt.empty();
  }
  if (!valid) return jsonError(w, 400, kChooseTiming);
  if (afterMinutes > kScheduleMaxMinutes) return jsonError(w, 400, "Choose between 1 and 525600 minutes");
  if (afterMinutes > 0) {
    const auto at = std::chrono::system_clock::from_time_t(scheduleNow()) + std::chrono::minutes(afterMinutes);
    in.runAt = formatRFC3339Local(at);
  }
  ScheduleInput create{.session = in.session,
                       .name = scheduleNameFromPrompt(in.prompt),
                       .kind = "prompt",
                       .every = in.every,
                       .timezone = in.timezone,
                       .runAt = in.runAt,
                       .prompt = in.prompt,
                       .beforeAction = in.beforeAction,
                       .afterAction = in.afterAction};
  auto made = createLocalSchedule(withSessionKey(r.ctx(), in.session), std::move(create));
  if (!made) return jsonError(w, 400, made.error().text());
  jsonResponse(w, 201,
               OJson{{"ok", true},
                     {"id", made->id},
                     {"next_at", made->next},
                     {"before_action", actionJSON(made->beforeAction)},
                     {"after_action", actionJSON(made->afterAction)}});
}

void control(http::ResponseWriter& w, const ScheduleInput& in) {
  if (in.session.empty() || in.taskID <= 0) return jsonError(w, 400, "Conversation and schedule are required");
  static constexpr std::string_view kControls[] = {"pause", "resume", "run", "stop", "cancel"};
  if (std::ranges::find(kControls, in.action) == std::end(kControls)) return jsonError(w, 400, "Unsupported action");
  auto schedule = getLocalSchedule(in.session, in.taskID);
  if (!schedule) return jsonError(w, 400, schedule.error().text());
  // A template's exec schedule is approved only through its conversation's approval card.
  if ((in.action == "resume" || in.action == "run") && schedule->kind == "exec" && !schedule->approved &&
      effectivePermissionGate(in.session) && templateRestricted(in.session)) {
    return jsonError(w, 400, "Approve this template schedule in the conversation");
  }
  if (auto st = controlLocalSchedule(in.session, in.taskID, in.action, true); !st)
    return jsonError(w, 400, st.error().text());
  jsonResponse(w, 200, OJson{{"ok", true}});
}

void handlePost(http::ResponseWriter& w, http::Request& r) {
  if (!geminiLivePOST(w, r)) return;
  auto body = r.readBody(kScheduleRouteBodyLimit);
  if (!body) return jsonError(w, 400, "Invalid JSON");
  auto value = parseJSON(*body);
  auto in = decodeScheduleInput(*body);
  std::int64_t afterMinutes = 0;
  if (!value || !in || !readField(*value, "after_minutes", afterMinutes, KeyMatch::kFoldCase))
    return jsonError(w, 400, "Invalid JSON");
  if (in->action == "create_message" || in->action == "create_recurring_message")
    return createMessage(w, r, std::move(*in), afterMinutes);
  control(w, *in);
}

}  // namespace

std::string scheduleNameFromPrompt(std::string_view prompt) { return ellipsizeRunes(join(fields(prompt), " "), 48); }

void uiHandleSchedules(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Cache-Control", "no-store");
  if (r.method == "GET") return handleGet(w, r);
  if (r.method == "POST") return handlePost(w, r);
  jsonError(w, 405, "Method not allowed");
}

}  // namespace kelto
