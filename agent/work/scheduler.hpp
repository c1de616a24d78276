// The local scheduler's runtime: recovery, the dispatch pass, runs and their output, controls,
// approval, history, listings, the conversation hooks and the stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "work/local_schedules.hpp"
#include "work/scheduled_context.hpp"

namespace kelto {

class TaskGroup;
class DBTx;
struct OutOfBoxAction;

// Serialises passes, run starts, controls, creation and update; taken before the read side of the
// session write gate, never after it.
std::mutex& schedulerMutex();

struct ScheduleRun {
  std::int64_t id = 0;
  std::int64_t scheduleID = 0;
  std::string status{};
  std::int64_t started = 0;
  std::int64_t finished = 0;
  std::optional<std::int64_t> exitCode{};
  std::string output{};
  std::string queueID{};
  std::map<std::string, ContextActionReceipt> contextActions{};
};

struct ScheduleCard {
  LocalSchedule schedule{};
  std::optional<ScheduleRun> lastRun{};
  bool running = false;
  bool queued = false;
  bool contentUnavailable = false;
};

[[nodiscard]] nlohmann::ordered_json toJSON(const ContextActionReceipt& r);
[[nodiscard]] nlohmann::ordered_json toJSON(const ScheduleRun& r);
[[nodiscard]] nlohmann::ordered_json toJSON(const ScheduleCard& c);

// Output of one exec run: the first and the last 32 KiB of however much was written.
class ScheduleOutput {
 public:
  static constexpr std::size_t kHalf = 32768;
  std::size_t write(std::string_view data);
  // Head, the truncation marker when bytes were dropped, tail; invalid UTF-8 as U+FFFD.
  [[nodiscard]] std::string text() const;

 private:
  mutable std::mutex mu_;
  std::string head_;
  std::string tail_;
  std::uint64_t total_ = 0;
};

// The end of a queued turn: its context actions settle, and a scheduled prompt's run is no longer
// waiting for its answer (recovery records a run still waiting as interrupted).
void finishScheduledPromptTurn(const std::string& queueID);
[[nodiscard]] Status recoverLocalSchedules(std::int64_t now);
[[nodiscard]] Status dispatchLocalSchedules(std::int64_t now);
// The caller holds schedulerMutex().
[[nodiscard]] Status startScheduledRunLocked(const std::string& session, std::int64_t id, std::int64_t now,
                                             bool manual);
[[nodiscard]] Status controlLocalSchedule(const std::string& session, std::int64_t id, std::string_view action,
                                          bool approvedByUser);
[[nodiscard]] std::optional<OutOfBoxAction> scheduleNeedsApproval(std::string_view session, std::string_view rawArgs);
[[nodiscard]] Result<std::vector<ScheduleRun>> scheduleHistory(const std::string& session, std::int64_t id,
                                                               std::int64_t before);
[[nodiscard]] Result<std::vector<ScheduleCard>> listLocalScheduleCards(const std::string& session,
                                                                       const std::string& project,
                                                                       std::int64_t before, std::int64_t focus,
                                                                       bool upcoming);
void stopSessionSchedules(const std::string& session);
[[nodiscard]] bool scheduledSessionRunning(const std::string& session);

// Recovery, then the once-a-second pass as a task of `tasks`.
[[nodiscard]] Status startLocalSchedulerIn(TaskGroup& tasks);
// Waits until no run is registered (tests).
[[nodiscard]] bool waitSchedulerIdleForTesting(std::chrono::milliseconds limit);
void resetSchedulerForTesting();

// What the scheduler asks of the subsystems above it; app fills it in.
struct SchedulerHooks {
  // The tool gate's output sanitiser.
  std::function<std::string(std::string_view text)> sanitizeOutput;
  // The history archive's move of one conversation's rows, inside the caller's transaction.
  std::function<Result<std::int64_t>(const Context& ctx, DBTx& tx, const std::string& session,
                                     std::string_view reason, std::string_view deletedAt)>
      archiveConversationsTx;
};
void setSchedulerHooks(SchedulerHooks hooks);
[[nodiscard]] std::shared_ptr<const SchedulerHooks> schedulerHooks();

}  // namespace kelto
