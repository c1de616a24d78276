// Placeholder reports: handed only to a test hook until the manager's routes land.
#include "manager/usage_reports.hpp"

#include <mutex>
#include <utility>

namespace kelto {
namespace {

std::mutex& hooksMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

ManagerReportHooks& hooks() {
  static auto* h = new ManagerReportHooks();
  return *h;
}

}  // namespace

void reportUsageToManager(const UsageReport& report) {
  std::function<void(const UsageReport&)> fn;
  {
    std::lock_guard lk(hooksMu());
    fn = hooks().usage;
  }
  if (fn) fn(report);
}

void streamLiveThinking(const std::string& key, const std::string& line) {
  std::function<void(const std::string&, const std::string&)> fn;
  {
    std::lock_guard lk(hooksMu());
    fn = hooks().thinking;
  }
  if (fn) fn(key, line);
}

std::string saveLongMessageToManager(const std::string&, const std::string&, const std::string&) { return {}; }

ManagerReportHooks setManagerReportHooksForTesting(ManagerReportHooks h) {
  std::lock_guard lk(hooksMu());
  return std::exchange(hooks(), std::move(h));
}

}  // namespace kelto
