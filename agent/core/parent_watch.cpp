// Parent watch: the test is whether the given process is still our parent, since the system
// re-parents an orphan and the ids then differ.
#include "core/parent_watch.hpp"

#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "core/env.hpp"

namespace kelto {

long parseParentPid(const std::string& value) {
  auto v = parseInt(value);
  if (!v || *v <= 0 || *v > std::numeric_limits<pid_t>::max()) return 0;
  return static_cast<long>(*v);
}

void watchParent(std::function<void()> onParentGone) {
  const long pid = parseParentPid(prefixedEnv("PARENT_PID"));
  if (pid <= 0) return;
  std::thread t([pid, onParentGone = std::move(onParentGone)] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      if (static_cast<long>(::getppid()) == pid) continue;
      KLOG("[parent] process {} is gone — exiting", pid);
      onParentGone();
      return;
    }
  });
  pthread_setname_np(t.native_handle(), "parent-watch");
  t.detach();
}

}  // namespace kelto
