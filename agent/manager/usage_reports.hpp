// Reports to the manager: what every finished turn cost and said, and the thinking of a running
// web turn. Both post in the background; the turn never waits for the manager.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "manager/mirrors.hpp"  // the chat channels' mirrors, reached with the reports

namespace kelto {

struct Config;

struct UsageReport {
  std::string sessionID{};
  std::string model{};
  std::int64_t inputTokens = 0;   // summed over the turn's model calls
  std::int64_t outputTokens = 0;
  std::int64_t cacheTokens = 0;   // cache creation plus cache reads
  double costUSD = 0;
  std::string costSource{};  // "api", "subscription" or "cli"
  std::string channel{};     // "webchat", "telegram", "claude-cli", ...
  std::string endedAt{};     // RFC 3339 UTC; filled when empty
  std::string userContent{};
  std::string assistantContent{};
  std::string thinking{};
  std::string chatTitle{};
  std::string chatType{};
  std::string chatUsername{};
  std::map<std::string, int> actions{};  // tool calls by category
};

// The report's JSON body: every empty member left out.
[[nodiscard]] nlohmann::ordered_json usageReportJSON(const UsageReport& report);
// Whether there is anything to report: tokens, a cost, a text or an action.
[[nodiscard]] bool usageReportEmpty(const UsageReport& report);

// Posts the report to <tunnel_host, else manager_host>/api/agent/usage with the manager token in
// a task of its own; nothing in standalone mode, without a manager token or for an empty report.
void reportUsageToManager(const UsageReport& report);
// Whether a report would go anywhere (a manager to post to, or a test hook), for a caller to skip
// building one whose texts may be as large as an answer.
[[nodiscard]] bool usageReportsWanted();
// Posts the thinking text of a web conversation ("webui:" keys) to the manager's chat events
// while tunnel mode is on, in a task of its own.
void streamLiveThinking(const std::string& key, const std::string& text);
struct ManagerReportHooks {
  std::function<void(const UsageReport&)> usage;
  std::function<void(const std::string& key, const std::string& line)> thinking;
};
// Tests: a hook sees every report before it is posted; returns the previous hooks.
ManagerReportHooks setManagerReportHooksForTesting(ManagerReportHooks hooks);

}  // namespace kelto
