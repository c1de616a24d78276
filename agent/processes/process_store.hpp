// Project processes as stored: the five tables, the process record with its definition JSON,
// job runs, validation and saving of definitions, the two patches allowed at any time, the agent's
// sealed key pair per process, the per-process lock and the callback outbox.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "processes/wire/process_wire.hpp"

namespace kelto {

class Database;
class DBTx;
class WorkQuery;
struct SessionTemplate;
struct ProcessCloudflareInput;

struct ProjectProcess {
  // Settings, kept in the definition.
  std::string id{};
  std::string projectID{};
  std::string name{};
  std::string pullURL{};
  std::int64_t interval = 0;      // seconds between pulls
  bool verifySSL = false;
  std::int64_t concurrency = 0;   // "max_sessions"
  std::int64_t timeout = 0;       // active work limit per job, seconds
  std::int64_t waitTimeout = 0;   // waiting limit per job; 0 reads as 86400
  std::int64_t totalTimeout = 0;  // overall deadline per job; 0: none
  // Status, derived when read.
  std::int64_t executing = 0;
  std::int64_t waiting = 0;
  bool enabled = false;
  std::string templateID{};
  bool allowInline = false;
  bool paired = false;
  std::string fingerprint{};
  bool blocked = false;
  std::string lastError{};
  std::int64_t nextPoll = 0;
  std::int64_t active = 0;
  std::int64_t pendingCallbacks = 0;
  std::string cloudflareClientID{};
  bool cloudflareSecretSet = false;
};

// The record in the definition's key order ("last_error", "fingerprint" and the Cloudflare keys
// left out when empty), as the web API answers it.
[[nodiscard]] nlohmann::ordered_json projectProcessJSON(const ProjectProcess& p);
// Keys matched without case, unknown ones ignored; a value of the wrong type fails.
[[nodiscard]] Result<ProjectProcess> projectProcessFromJSON(const nlohmann::json& j);

struct ProcessRun {
  std::string jobID{};
  std::string sessionKey{};
  std::string state{};
  std::string created{};
  std::string finished{};
  std::string error{};
  std::int64_t pendingCallbacks = 0;
  std::int64_t discardedCallbacks = 0;
};
[[nodiscard]] nlohmann::ordered_json processRunJSON(const ProcessRun& r);

// Schema preparation: tables, indexes, the change counter's row, triggers, the later run columns
// and the back-fill of the runs' active limits.
[[nodiscard]] Status ensureProjectProcesses(Database& db);

// The process with its status; an unknown id gives errNoRows.
[[nodiscard]] Result<ProjectProcess> readProjectProcess(std::string_view id);
[[nodiscard]] Result<ProjectProcess> readProjectProcess(WorkQuery& q, std::string_view id);
// The project's processes ordered by id.
[[nodiscard]] Result<std::vector<ProjectProcess>> listProjectProcesses(std::string_view projectID);
// The process's newest 100 runs.
[[nodiscard]] Result<std::vector<ProcessRun>> processRuns(std::string_view processID);

// A parsed absolute URL: scheme and host (with port) in lower case.
struct ProcessURL {
  std::string scheme{};
  std::string host{};
};
[[nodiscard]] Result<ProcessURL> validateProcessURL(std::string_view url);
// Whether a job of the process may post its callbacks to url: both URLs valid, same scheme and
// host ignoring case.
[[nodiscard]] bool processCallbackAllowed(std::string_view url, const ProjectProcess& p);

// Normalises the record in place and checks every rule; the first failure is returned.
[[nodiscard]] Status validateProjectProcess(ProjectProcess& p);
[[nodiscard]] Status processTemplateProject(const ProjectProcess& p, const SessionTemplate& t);
// Creates (no id) or updates the definition; on success p is the saved record.
[[nodiscard]] Status saveProjectProcess(const std::optional<ProcessCloudflareInput>& cloudflare, ProjectProcess& p);

[[nodiscard]] Status setProcessConcurrency(std::string_view id, std::string_view projectID, std::int64_t sessions);
[[nodiscard]] Status validateProcessTiming(std::int64_t interval, std::int64_t timeout);
[[nodiscard]] Status setProcessTiming(std::string_view id, std::string_view projectID, std::int64_t interval,
                                      std::int64_t timeout);

struct ProcessKeys {
  processwire::Identity identity;
  processwire::PublicKeys peer;  // empty while unpaired
};
// The agent's key pair for the process and the pinned server keys.
[[nodiscard]] Result<ProcessKeys> processIdentity(std::string_view id);

// One per process id for the life of the agent: held by the runtime while it talks to the
// server, tried without waiting by the web actions that do or change trust.
struct ProcessLock {
  std::mutex mu;
  std::atomic<bool> clearingCallbacks{false};
};
[[nodiscard]] ProcessLock& processMutex(std::string_view id);

// Writes one outbox row inside the caller's transaction: the job's event with the template of its
// conversation, the result and error masked with the conversation's vault values.
[[nodiscard]] Status queueProcessCallback(DBTx& tx, std::string_view jobID, std::string_view sessionKey,
                                          std::string_view callbackURL, std::string_view event,
                                          std::string_view status, std::string_view result,
                                          const std::optional<Error>& jobError, const ProjectProcess& p);

// A job failure with a code for the callback's "error_code".
struct ProcessJobError {
  std::string code;
};
[[nodiscard]] Error processJobError(std::string code, std::string message);

}  // namespace kelto
