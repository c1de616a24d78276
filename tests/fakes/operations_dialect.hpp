// The manager's operations routes as the fake server speaks them: subagent registration, the
// task status and list reads, and the subtask report.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_model_server.hpp"

namespace kelto::testing::manager {

inline constexpr std::string_view kOperationsPath = "/api/agent/operations";
// Followed by "<task>/subtasks/<subtask>/report".
inline constexpr std::string_view kOperationReportPrefix = "/api/operations/";

// Registrations answer task ids 41, 42, ... with subtask id task*10, callback token "cb-<task>-x9"
// and status 200 (or the scripted status and body); every route checks the gateway bearer token,
// except the report, which is recorded and answered 200 whatever it carries.
class FakeOperations {
 public:
  FakeOperations(FakeModelServer& server, std::string gatewayToken);

  // The registration's status (200 when not set; 201 accepted as well by the agent).
  void spawnStatus(int status);
  // A body sent in place of the spawn reply.
  void spawnBody(std::string body);
  void spawnDelay(std::chrono::milliseconds delay);
  // What the status read gives the subtask, in turn; the last one again when they run out
  // ("running" when none is scripted).
  void statuses(std::vector<std::string> list, std::string resultText = "", std::string errorText = "");
  // The status read's answer in place of the subtask list.
  void statusAnswer(int status, std::string body);

  static std::string callbackToken(std::int64_t taskID);

  std::vector<RecordedRequest> spawns() const;
  std::vector<RecordedRequest> statusReads() const;
  std::vector<RecordedRequest> lists() const;
  std::vector<RecordedRequest> reports() const;
  // The first report, waiting for it.
  std::optional<RecordedRequest> waitReport(std::chrono::milliseconds timeout) const;

 private:
  FakeModelServer& server_;
  std::string token_;
  mutable std::mutex mu_;
  int spawnStatus_ = 200;
  std::optional<std::string> spawnBody_;
  std::chrono::milliseconds spawnDelay_{0};
  std::int64_t nextTask_ = 41;
  std::vector<std::string> statuses_;
  std::string resultText_, errorText_;
  size_t polled_ = 0;
  std::optional<ScriptedResponse> statusAnswer_;
};

}  // namespace kelto::testing::manager
