// Running one admitted job of a project process: a template job becomes a new conversation in the
// process's project, a follow-up continues one an earlier job made; either way the run is claimed
// with its "session.started" in the start transaction, then watched until it settles or a time
// limit ends it, and finished with its outcome.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "processes/process_claims.hpp"
#include "processes/wire/process_wire.hpp"
#include "turns/live_turn.hpp"

namespace kelto {

class WorkQuery;
struct ProjectProcess;
struct SessionTemplate;

// A follow-up names a conversation or carries a message; every other job is a template job.
[[nodiscard]] bool processJobIsFollowup(const processwire::Job& job);

// Runs the job to its end on the caller's task; every outcome is finished on the run.
void executeProcessJob(const processwire::Job& job, const ProjectProcess& p);

// The template to launch: the fixed or named local one, or the job's inline definition (whose
// permission is always the agent default), bound to the process's project.
[[nodiscard]] Result<SessionTemplate> processJobTemplate(const processwire::Job& job,
                                                         const ProjectProcess& p);

// Shape, then eligibility: a non-archived conversation of the project that an earlier, finished
// job of this process launched and that has stored messages.
[[nodiscard]] Status validateProcessFollowup(const processwire::Job& job, WorkQuery& q,
                                             const ProjectProcess& p);
[[nodiscard]] Result<LiveTurnPtr> startProcessFollowup(const processwire::Job& job, const ProjectProcess& p);

// Watches the job's conversation every 250 ms until it settles or a limit stops it (turn may be
// null after a restart), then finishes the job.
void observeProcessWork(const std::string& jobID, const std::string& sessionKey, LiveTurnPtr turn,
                        ProcessTime deadline, const ProjectProcess& p);

// The result as sent: at most 1 MiB, within the payload limit once encoded, on a UTF-8 boundary,
// with a note when cut.
[[nodiscard]] std::string processResultText(std::string_view text);

}  // namespace kelto
