// Which live jobs of a project process execute and which wait for their children: the instance
// prefix of this agent run's turn claims, the waiting-job condition, the capacity count, the turn
// and wake claims, the job clock with its three limits and the hand-off text of a stopped job.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

class DBTx;
class WorkQuery;
struct ProjectProcess;

// A new random UUID and ":", made once per agent run; every turn claim of this run starts with
// it, so claims an earlier run left behind never match.
[[nodiscard]] const std::string& processInstancePrefix();

// The SQL condition of a waiting job over run rows aliased r: not claimed by this run and its
// conversation's durable work waits for children.
[[nodiscard]] const std::string& processWaitingCondition();

struct ProcessCapacity {
  std::int64_t live = 0;       // runs accepted, starting or running
  std::int64_t executing = 0;  // live runs that are not waiting
};
// One query over the process's live runs, through the pool or an open transaction.
[[nodiscard]] Result<ProcessCapacity> processCapacity(WorkQuery& q, std::string_view processID);

// Claims an executing slot for a turn of a conversation that runs a job; none when it runs no
// job. The release gives the claim back unless a newer claim replaced it.
[[nodiscard]] Result<std::optional<std::function<void()>>> reserveProcessTurn(const std::string& sessionKey);
// Inside the start transaction of durable work leaving `fromStatus`: a job that waited for its
// children needs a free executing slot to resume, else "Session is already running".
[[nodiscard]] Status reserveProcessWake(const Context& ctx, DBTx& tx, std::string_view sessionKey,
                                        std::string_view fromStatus);
// Whether a waiting job of the process is about to resume (its pull then leaves the room to it).
[[nodiscard]] bool processReadyWait(std::string_view processID);

// The limit that stopped a job: "overall", "active", "waiting" or empty.
struct ProcessDeadline {
  std::chrono::milliseconds limit{0};
  std::string kind{};
};
// "Process time limit reached (N minutes): KIND budget. Work is paused, not completed."; it wraps
// the context deadline error.
[[nodiscard]] Error processDeadlineError(std::chrono::milliseconds limit, std::string kind);
[[nodiscard]] const ProcessDeadline* processDeadlineOf(const Error& err);

using ProcessTime = std::chrono::system_clock::time_point;

// A job's active and waiting time, kept by its observer and stored in the run row.
struct ProcessClock {
  ProcessTime start{};
  ProcessTime lastSample{};
  bool waitingSample = false;
  ProcessTime lastStored{};
  std::chrono::milliseconds active{0};
  std::chrono::milliseconds waiting{0};

  void advance(ProcessTime now, bool waiting);
  // At most every 5 seconds unless forced; a failed write is tried again at the next call.
  void persist(std::string_view jobID, ProcessTime now, bool force, const ProjectProcess& p);
  // The first limit reached: overall, then waiting, then active (p.timeout as given).
  [[nodiscard]] std::optional<Error> exceeded(ProcessTime now, const ProjectProcess& p) const;
};
// The stored clock of the run; time since its last store counts as waiting. Without one, all the
// time since `start` counts as active.
[[nodiscard]] ProcessClock loadProcessClock(std::string_view jobID, ProcessTime start, ProcessTime now,
                                            const ProjectProcess& p);

// What a stopped job leaves in its conversation and sends as its result.
[[nodiscard]] std::string processTimeoutHandoff(std::string_view sessionKey, const Error& deadline);
// The hand-off when the turn was cancelled by a job's time limit.
[[nodiscard]] std::optional<std::string> processInterruptionText(const Context& ctx);

}  // namespace kelto
