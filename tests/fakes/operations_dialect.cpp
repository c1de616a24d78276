// The manager's operations routes for the fake server.
#include "fakes/operations_dialect.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kelto::testing::manager {

using nlohmann::json;

namespace {

// Serves the operations routes on a shared FakeModelServer and lets a test script their answers.
// The constructor installs handlers that read the scripted members under mu_, and the setters
// write them under the same lock, so a script can change while the server is answering. No request
// log is kept here: the read accessors ask the server for its recorded requests, using the same
// method and path pattern the route was registered with.
ScriptedResponse unauthorized() { return jsonAnswer(401, {{"error", "unauthorized"}}); }

}  // namespace

// The handlers capture this, so the object must stay at its address for as long as the server can
// call them.
FakeOperations::FakeOperations(FakeModelServer& server, std::string gatewayToken)
    : server_(server), token_(std::move(gatewayToken)) {
  const std::string bearer = "Bearer " + token_;
  server_.route("POST", std::string(kOperationsPath), [this, bearer](const RecordedRequest& req) {
    if (req.header("Authorization") != bearer) return unauthorized();
    std::lock_guard lk(mu_);
    // A number is taken even when a scripted body replaces the reply: after one scripted
    // registration, the next default reply carries task 42, not 41.
    const std::int64_t task = nextTask_++;
    ScriptedResponse out;
    out.status = spawnStatus_;
    out.headDelay = spawnDelay_;
    out.header("Content-Type", "application/json");
    out.body = spawnBody_ ? *spawnBody_
                          : json{{"task_id", task},
                                 {"subtask_id", task * 10},
                                 {"callback_token", callbackToken(task)},
                                 {"deadline_at", "2026-12-17T23:00:00Z"},
                                 {"extra", true}}
                                .dump();
    return out;
  });
  server_.route("GET", std::string(kOperationsPath) + "/*", [this, bearer](const RecordedRequest& req) {
    if (req.header("Authorization") != bearer) return unauthorized();
    std::lock_guard lk(mu_);
    // A scripted answer wins and leaves polled_ alone, so such reads use up none of the scripted
    // statuses.
    if (statusAnswer_) return *statusAnswer_;
    // "/api/agent/operations/41" yields 41 and so subtask 410. The segment must start with a
    // number, as stoll throws otherwise.
    const std::int64_t task = std::stoll(req.path.substr(kOperationsPath.size() + 1));
    std::string status = "running";
    // With two statuses, reads take index 0, 1, 1 and so on. The empty check comes first because
    // size() - 1 would wrap around on an empty list.
    if (!statuses_.empty()) status = statuses_[std::min(polled_++, statuses_.size() - 1)];
    return jsonAnswer(200, {{"task", {{"id", task}}},
                            {"subtasks", json::array({{{"id", task * 10},
                                                       {"status", status},
                                                       {"result_text", resultText_},
                                                       {"error_text", errorText_}}})}});
  });
  server_.route("GET", std::string(kOperationsPath), [bearer](const RecordedRequest& req) {
    if (req.header("Authorization") != bearer) return unauthorized();
    return jsonAnswer(200, {{"tasks", json::array()}, {"query", req.rawQuery}});
  });
  server_.route("POST", std::string(kOperationReportPrefix) + "*",
                [](const RecordedRequest&) { return jsonAnswer(200, {{"ok", true}}); });
}

void FakeOperations::spawnStatus(int status) {
  std::lock_guard lk(mu_);
  spawnStatus_ = status;
}

void FakeOperations::spawnBody(std::string body) {
  std::lock_guard lk(mu_);
  spawnBody_ = std::move(body);
}

void FakeOperations::spawnDelay(std::chrono::milliseconds delay) {
  std::lock_guard lk(mu_);
  spawnDelay_ = delay;
}

void FakeOperations::statuses(std::vector<std::string> list, std::string resultText, std::string errorText) {
  std::lock_guard lk(mu_);
  statuses_ = std::move(list);
  resultText_ = std::move(resultText);
  errorText_ = std::move(errorText);
  // A new list starts from its first entry, however many reads came before.
  polled_ = 0;
}

void FakeOperations::statusAnswer(int status, std::string body) {
  std::lock_guard lk(mu_);
  ScriptedResponse out;
  out.status = status;
  out.body = std::move(body);
  // Stays in force for every later status read until another call replaces it.
  statusAnswer_ = std::move(out);
}

std::string FakeOperations::callbackToken(std::int64_t taskID) { return fmt::format("cb-{}-x9", taskID); }

std::vector<RecordedRequest> FakeOperations::spawns() const {
  return server_.requests("POST", std::string(kOperationsPath));
}
std::vector<RecordedRequest> FakeOperations::statusReads() const {
  return server_.requests("GET", std::string(kOperationsPath) + "/*");
}
std::vector<RecordedRequest> FakeOperations::lists() const {
  return server_.requests("GET", std::string(kOperationsPath));
}
std::vector<RecordedRequest> FakeOperations::reports() const {
  return server_.requests("POST", std::string(kOperationReportPrefix) + "*");
}

std::optional<RecordedRequest> FakeOperations::waitReport(std::chrono::milliseconds timeout) const {
  if (!server_.waitForRequests("POST", std::string(kOperationReportPrefix) + "*", 1, timeout)) return std::nullopt;
  // front() needs a non-empty list, which the successful wait for one report provides.
  return reports().front();
}

}  // namespace kelto::testing::manager
