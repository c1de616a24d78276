// Reports to the manager: per-turn usage, live thinking lines and long answers kept there.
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
  std::int64_t cacheTokens = 0;  // cache creation and cache reads together
  std::string chatTitle{};
  std::string chatType{};
  std::string chatUsername{};
};

// Sends nothing until the manager's usage route lands; a test hook sees every report.
void reportUsageToManager(const UsageReport& report);
void streamLiveThinking(const std::string& key, const std::string& line);
// The manager's link to a long answer stored there; "" until the manager's long-message route
// lands, so callers send the whole text themselves.
[[nodiscard]] std::string saveLongMessageToManager(const std::string& text, const std::string& channel,
                                                   const std::string& key);

struct ManagerReportHooks {
  std::function<void(const UsageReport&)> usage;
  std::function<void(const std::string& key, const std::string& line)> thinking;
};
// Replaces the hooks and returns the previous ones (tests).
ManagerReportHooks setManagerReportHooksForTesting(ManagerReportHooks hooks);

}  // namespace kelto
