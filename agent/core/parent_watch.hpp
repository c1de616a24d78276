// Ends the agent when the process that launched it (its parent) is gone.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace kelto {

// Reads PARENT_PID (any prefix) and, when it names a process id above 0, starts the watch,
// which calls onParentGone once when that process is no longer the parent (polled every 2 s).
void watchParent(std::function<void()> onParentGone);
// The parent id a PARENT_PID value names: an optional sign and digits only; else 0.
long parseParentPid(const std::string& value);

}  // namespace kelto
