// The project-process runtime in standalone mode: the one-second loop with at most 8 tick tasks,
// a tick's deliveries and pull, the admission of pulled jobs against the session limit, their
// tasks, the finish of every run and the settling of runs a restart left live.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "processes/wire/process_wire.hpp"

namespace kelto {

class TaskGroup;
struct ProjectProcess;

// The service's task group the job tasks start on; unset, they run on threads of their own.
void setProcessTaskGroup(TaskGroup* tasks);

// Recovers, then ticks every second until ctx ends. A failed recovery is retried with back-off.
void projectProcessLoop(const Context& ctx);
// A callback was queued: the loop runs its next pass now instead of at its second.
void wakeProjectProcessLoop();
// One second of the loop: a tick task for each process with a callback or a pull due.
void processLoopPass(const Context& ctx);
// One tick of a process; the caller holds its mutex.
void processTick(const Context& ctx, const std::string& processID);

// The jobs of a pull answer that are new, admitted as "accepted" runs in one transaction; the
// whole batch is refused on any fault.
[[nodiscard]] Result<std::vector<processwire::Job>> reserveProcessJobsForPull(
    const std::vector<processwire::Job>& jobs, std::int64_t limit, const ProjectProcess& p);
// One task per conversation group, each running its jobs in pull order.
void dispatchProcessJobs(std::vector<processwire::Job> jobs, const ProjectProcess& p);

// Stores a live run's final state and queues its "session.finished"; a run already final is left.
[[nodiscard]] Status finishProcessJob(std::string_view jobID, std::string_view state, std::string_view result,
                                      const std::optional<Error>& jobError, const ProjectProcess& p);

// Settles the runs an earlier agent run left live.
[[nodiscard]] Status recoverProjectProcesses();

// The SHA-256 of the job's canonical JSON, 64 hex digits.
[[nodiscard]] std::string processJobFingerprint(const processwire::Job& job);

inline constexpr std::string_view kProcessRestartText =
    "Agent restarted before this job's result was durably recorded. Work was not replayed; inspect the "
    "session "
    "for partial changes.";

}  // namespace kelto
