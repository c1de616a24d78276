// Local schedules: the stored definitions and runs, their sealed content, the next occurrence,
// the rules a conversation must meet to hold or run them, and the two writers of definitions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/cron.hpp"
#include "base/error.hpp"

namespace kelto {

class Database;
class DBRows;
struct OutOfBoxAction;

// A context action around a scheduled message: "none", "compact" or "reset", with an optional
// usage threshold for compact.
struct ContextAction {
  std::string action{};
  std::optional<double> above{};
  bool operator==(const ContextAction&) const = default;
};

// The arguments of the tool and the web API, and the JSON shape of the sealed content.
struct ScheduleInput {
  std::string action{};
  std::int64_t taskID = 0;
  std::string session{};
  std::string name{};
  std::string kind{};
  std::string cron{};
  std::string every{};
  std::string timezone{};
  std::string runAt{};
  std::string prompt{};
  std::string command{};
  std::int64_t timeout = 0;
  std::int64_t before = 0;
  std::optional<ContextAction> beforeAction{};
  std::optional<ContextAction> afterAction{};
  // Which of the timing and script members the caller gave at all, for the update's refusal.
  bool timeoutGiven = false;
};

struct LocalSchedule {
  std::int64_t id = 0;
  std::string session{};
  std::string name{};
  std::string kind{};
  std::string cron{};
  std::string timezone{};
  std::int64_t runAt = 0;
  std::string payload{};
  std::string workspace{};
  std::int64_t timeout = 300;
  std::string state{};
  bool approved = false;
  std::int64_t next = 0;
  std::int64_t created = 0;
  std::string prompt{};
  std::string command{};
  bool restricted = false;
  std::optional<ContextAction> beforeAction{};
  std::optional<ContextAction> afterAction{};

  // The opened content.
  [[nodiscard]] Result<ScheduleInput> content() const;
  // The next occurrence strictly after t (Unix seconds); 0 when a one-time moment has passed.
  [[nodiscard]] Result<std::int64_t> nextAfter(std::int64_t t) const;
};

inline constexpr std::string_view kScheduleApprovalVerb =
    "authorize scheduled command (including future runs until cancelled)";
inline constexpr int kSchedulesPerConversation = 100;
inline constexpr std::size_t kScheduleTextLimit = 64000;

[[nodiscard]] nlohmann::ordered_json toJSON(const ContextAction& a);
[[nodiscard]] nlohmann::ordered_json toJSON(const ScheduleInput& in);
// The keys of the record; workspace, prompt, command, restricted and the actions left out when empty.
[[nodiscard]] nlohmann::ordered_json toJSON(const LocalSchedule& s);

// Decodes exactly one JSON object, member names matched without case; other values, unknown
// members ignored, wrong kinds refused with the decoder's text.
[[nodiscard]] Result<ScheduleInput> decodeScheduleInput(std::string_view raw);
[[nodiscard]] Result<std::optional<ContextAction>> decodeContextAction(std::string_view text);

// Tables, indexes and triggers, then the context-action table.
[[nodiscard]] Status ensureLocalSchedules(Database& db);

// The column list in scan order, for SELECTs.
inline constexpr std::string_view kScheduleColumns =
    "id, session_key, name, kind, cron_expr, timezone, run_at, payload, workspace, timeout_seconds, state, "
    "approved, next_at, created_at";
[[nodiscard]] Result<LocalSchedule> scanLocalSchedule(DBRows& rows);
// errNoRows when the id does not belong to that conversation.
[[nodiscard]] Result<LocalSchedule> getLocalSchedule(std::string_view session, std::int64_t id);

[[nodiscard]] Result<TimeZone> scheduleLocation(std::string_view name);
[[nodiscard]] Result<std::string> sealScheduleContent(const ScheduleInput& content);

[[nodiscard]] Status scheduledSessionAvailable(std::string_view session);
[[nodiscard]] Status scheduledToolsAllowed(const LocalSchedule& schedule);
[[nodiscard]] Status validateContextAction(const std::optional<ContextAction>& a);
[[nodiscard]] Status normalizeScheduleContext(ScheduleInput& in);
[[nodiscard]] Status validateScheduledContextSupport(std::string_view session, const std::optional<ContextAction>& a);

// The approval an exec schedule's creation, resume or run needs: the action the permission gate
// puts to the user for it.
[[nodiscard]] OutOfBoxAction scheduleApprovalAction(std::string_view target, std::string_view rawArgs);

[[nodiscard]] Result<LocalSchedule> createLocalSchedule(const Context& ctx, ScheduleInput in);
[[nodiscard]] Result<LocalSchedule> updateLocalSchedulePrompt(std::string_view session, ScheduleInput in);

// Unix seconds now; tests may move it.
[[nodiscard]] std::int64_t scheduleNow();
void setScheduleClockForTesting(std::optional<std::int64_t> fixed);

}  // namespace kelto
