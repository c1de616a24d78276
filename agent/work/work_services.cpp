// Work services (filled in with work mode, schedules, cycles and goals).
#include "work/work_services.hpp"

#include "turns/message_queue.hpp"

namespace kelto {

class LocalScheduler {};

void clearWork(const std::string&) {}
void pauseWork(const std::string&, const std::string&) {}

Status recoverWorkRuntime() {
  TRY(recoverMessageQueue());
  return {};
}

Status recoverCycleLoops() { return {}; }
Status recoverGoalModes() { return {}; }

Result<std::shared_ptr<LocalScheduler>> startLocalScheduler() { return std::make_shared<LocalScheduler>(); }

void stopLocalScheduler() {}

}  // namespace kelto
