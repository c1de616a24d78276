// Reports to the manager: per-turn usage and live thinking lines.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kelto {

struct UsageReport {
  std::string sessionID;
  std::string model;
  std::int64_t inputTokens = 0;
  std::int64_t outputTokens = 0;
  double costUSD = 0;
  std::string costSource;
  std::string channel;
  std::string userContent;
  std::string assistantContent;
  std::string thinking;
};

// Sends nothing until the manager's usage route lands; a test hook sees every report.
void reportUsageToManager(const UsageReport& report);
void streamLiveThinking(const std::string& key, const std::string& line);

struct ManagerReportHooks {
  std::function<void(const UsageReport&)> usage;
  std::function<void(const std::string& key, const std::string& line)> thinking;
};
// Replaces the hooks and returns the previous ones (tests).
ManagerReportHooks setManagerReportHooksForTesting(ManagerReportHooks hooks);

}  // namespace kelto
