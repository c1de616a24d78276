// A conversation's saved plan: its records and JSON forms, the plan reads, the execution links,
// the completion checks and the child link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/db/database.hpp"

namespace kelto {

class Clock;

// What the plan functions read and write through: the pool or an open transaction.
class WorkQuery {
 public:
  virtual ~WorkQuery() = default;
  [[nodiscard]] virtual Result<DBExecResult> exec(std::string_view sql, const DBArgs& args = {}) = 0;
  [[nodiscard]] virtual Result<DBRows> query(std::string_view sql, const DBArgs& args = {}) = 0;
  template <class... T>
  [[nodiscard]] Status queryRow(std::string_view sql, const DBArgs& args, T&... out) {
    DBRows rows = TRY(query(sql, args));
    return DBTx::scanFirst(rows, out...);
  }
};

class PoolWorkQuery final : public WorkQuery {
 public:
  PoolWorkQuery(const Context& ctx, Database& db) : ctx_(ctx), db_(db) {}
  Result<DBExecResult> exec(std::string_view sql, const DBArgs& args = {}) override;
  Result<DBRows> query(std::string_view sql, const DBArgs& args = {}) override;

 private:
  Context ctx_;  // a copy: callers often pass a temporary
  Database& db_;
};

class TxWorkQuery final : public WorkQuery {
 public:
  TxWorkQuery(const Context& ctx, DBTx& tx) : ctx_(ctx), tx_(tx) {}
  Result<DBExecResult> exec(std::string_view sql, const DBArgs& args = {}) override;
  Result<DBRows> query(std::string_view sql, const DBArgs& args = {}) override;

 private:
  Context ctx_;  // a copy: callers often pass a temporary
  DBTx& tx_;
};

// The value under key in tool input, matched exactly first and then without case; null counts as
// absent.
[[nodiscard]] const nlohmann::json* workInputMember(const nlohmann::json& obj, std::string_view key);

// Unix seconds of the plan clock; tests install a FakeClock (nullptr puts the real one back).
[[nodiscard]] std::int64_t workNow();
void setWorkClockForTesting(const Clock* clock);

struct WorkCheckpoint {
  // Lists never saved stay empty optionals and are written null.
  std::optional<std::vector<std::string>> verified{};
  std::optional<std::vector<std::string>> remaining{};
  std::string next{};
  std::optional<std::vector<std::string>> blockers{};
  std::optional<std::vector<std::string>> artifacts{};
  std::optional<std::vector<std::int64_t>> evidence{};
};

struct TaskMilestone {
  std::string id{};
  std::string title{};
  std::string status{};
  std::string result{};
  std::int64_t updatedAt = 0;
};

struct WorkTask {
  std::int64_t id = 0;
  std::int64_t workID = 0;
  std::string subject{};
  std::string description{};
  std::string status{};
  std::vector<std::int64_t> blockedBy{};
  std::string criteria{};
  std::string progress{};
  std::string result{};
  std::string child{};
  std::string updated{};
  std::vector<TaskMilestone> milestones{};
};

struct WorkEvent {
  std::int64_t id = 0;
  std::string kind{};
  std::string child{};
  std::optional<nlohmann::ordered_json> resultFile{};
  std::string result{};
  std::string created{};
};

struct WorkFileWatch {
  std::string path{};
  std::string when{};
  bool ready = false;
};

struct WorkTaskWatch {
  std::int64_t id = 0;
  std::int64_t version = 0;
};

struct WorkWake {
  std::vector<WorkFileWatch> files{};
  std::int64_t at = 0;
  bool onChildren = false;
  std::vector<WorkTaskWatch> tasks{};
  std::vector<std::string> operations{};
  std::string match{};
  std::string description{};
  std::int64_t retryAt = 0;
  int retryCount = 0;
};

struct WorkRecovery {
  std::int64_t savedAt = 0;
  std::int64_t step = 0;
  std::string tool{};
  std::string status{};
  std::int64_t checkpointAt = 0;
  bool hasCheckpoint = false;
  int actions = 0;
  std::int64_t since = 0;
  bool required = false;
  bool reviewed = false;
  bool due = false;
};

// An outside operation's result; payload and fingerprint are never serialised.
struct WorkExternalResult {
  std::string operationID{};
  std::string eventID{};
  std::string status{};
  std::string summary{};
  std::string resultRef{};
  std::string payload{};
  std::string fingerprint{};
};

struct DurableWork {
  std::int64_t id = 0;
  std::string session{};
  std::string goal{};
  std::string requirements{};
  std::string criteria{};
  std::string status{};
  std::string reason{};
  WorkCheckpoint checkpoint{};
  WorkWake wake{};
  WorkRecovery recovery{};
  std::string updated{};
  std::int64_t cursor = 0;
  int rounds = 0;
  int extensions = 0;
  bool declined = false;
  int noProgress = 0;
  // Filled only by workSnapshot; absent lists are written null.
  std::optional<std::vector<WorkTask>> tasks{};
  std::optional<std::vector<WorkEvent>> events{};
  std::vector<WorkExternalResult> externalResults{};
};

[[nodiscard]] nlohmann::ordered_json toJSON(const WorkCheckpoint& c);
[[nodiscard]] nlohmann::ordered_json toJSON(const TaskMilestone& m);
[[nodiscard]] nlohmann::ordered_json toJSON(const WorkTask& t);
[[nodiscard]] nlohmann::ordered_json toJSON(const WorkEvent& e);
[[nodiscard]] nlohmann::ordered_json toJSON(const WorkFileWatch& f);
[[nodiscard]] nlohmann::ordered_json toJSON(const WorkTaskWatch& t);
[[nodiscard]] nlohmann::ordered_json toJSON(const WorkWake& w);
[[nodiscard]] nlohmann::ordered_json toJSON(const WorkRecovery& r);
[[nodiscard]] nlohmann::ordered_json toJSON(const WorkExternalResult& r);
[[nodiscard]] nlohmann::ordered_json toJSON(const DurableWork& w);

// The stored checkpoint text decoded (a JSON object; unknown members are ignored).
[[nodiscard]] Result<WorkCheckpoint> decodeWorkCheckpoint(std::string_view text);
// The stored milestones list decoded; any decoding fault is an error.
[[nodiscard]] Result<std::vector<TaskMilestone>> decodeMilestones(std::string_view text);

// blocked_by as stored; a list that does not decode counts as none.
[[nodiscard]] std::vector<std::int64_t> decodeTaskIDs(std::string_view text);
// Whether the table exists (tables of subsystems not built yet may be missing).
[[nodiscard]] Result<bool> workTableExists(WorkQuery& q, std::string_view table);

// Open statuses are all but these two.
[[nodiscard]] bool workStatusClosed(std::string_view status);

// The id of the conversation's open plan, created with the goal when there is none; 0 for an
// empty key.
[[nodiscard]] Result<std::int64_t> ensureWorkTx(WorkQuery& q, std::string_view session, std::string_view goal);
// The open plan with checkpoint, wake and recovery; errNoRows without one or without a database.
[[nodiscard]] Result<DurableWork> currentWork(const Context& ctx, std::string_view session);
// Whether the conversation is known to have no open plan, without a statement to tell.
[[nodiscard]] bool knownWithoutOpenPlan(const Database& db, std::string_view session);
[[nodiscard]] Result<DurableWork> currentWorkWith(WorkQuery& q, std::string_view session);
[[nodiscard]] Result<std::vector<WorkTask>> loadWorkTasks(const Context& ctx, std::int64_t workID);
// With an owner, only that conversation's tasks (for the tasks of no plan).
[[nodiscard]] Result<std::vector<WorkTask>> loadWorkTasksWith(WorkQuery& q, std::int64_t workID,
                                                           std::optional<std::string_view> owner = {});
// At most 100 events above the given id, in id order.
[[nodiscard]] Result<std::vector<WorkEvent>> workEvents(const Context& ctx, std::int64_t workID,
                                                        std::int64_t after);
// currentWork with the tasks, the unread inbox and the awaited external results. An error of the
// inbox read comes back beside the record.
struct WorkSnapshot {
  DurableWork work;
  std::optional<Error> eventsError;
};
[[nodiscard]] Result<WorkSnapshot> workSnapshot(const Context& ctx, std::string_view session);
// Whether the open plan is in an automatic status; false without a plan or on any error.
[[nodiscard]] bool workRuntimeActive(const Context& ctx, std::string_view session);

// Links a started execution step to the open plan (nothing without one).
[[nodiscard]] Status recordWorkExecution(DBTx& tx, const Context& ctx, std::string_view session,
                                         std::int64_t stepID);
// The plan's steps whose outcome is unknown, ascending; the first of `exclude` is left out.
[[nodiscard]] Result<std::vector<std::int64_t>> unresolvedWorkExecutions(
    const Context& ctx, std::int64_t workID, const std::vector<std::int64_t>& exclude = {});
[[nodiscard]] Result<std::vector<std::int64_t>> unresolvedWorkExecutionsWith(WorkQuery& q, std::int64_t workID,
                                                                             std::int64_t excluded);
// The ids as a JSON array: [3,7].
[[nodiscard]] std::string unknownWorkToken(const std::vector<std::int64_t>& ids);
// The ids as a bracketed, space-separated list: [3 7].
[[nodiscard]] std::string workIDList(const std::vector<std::int64_t>& ids);

[[nodiscard]] Status validateWorkCompletion(const Context& ctx, std::string_view session);
[[nodiscard]] Status validateWorkCompletionWith(WorkQuery& q, const DurableWork& work);
[[nodiscard]] Status validateWorkCompletionEvidenceWith(WorkQuery& q, const DurableWork& work);

// The completion scope and outcome of a finish_task report.
struct TaskFinishScope {
  std::string scope{};
  std::string outcome{};
};
[[nodiscard]] Status validateTaskFinishScope(const Context& ctx, std::string_view session,
                                             const TaskFinishScope& finish, std::int64_t preexistingWorkID);

// Binds a child conversation to the parent's plan inside the spawn transaction.
[[nodiscard]] Status linkWorkChild(const Context& ctx, DBTx& tx, std::string_view parent, std::string_view child,
                                   std::string_view title, std::string_view instruction,
                                   std::optional<std::int64_t> taskID);

// Whether the child-conversation tables exist yet (their subsystem may not be built); without
// them there are no children to count.
[[nodiscard]] Result<bool> workChildTablesPresent(WorkQuery& q);

}  // namespace kelto
