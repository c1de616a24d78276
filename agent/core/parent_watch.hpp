// Ends the agent when the process that launched it (its parent) is gone.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kelto {

// Reads PARENT_PID (any prefix) and, when it names a process id above 0, starts the watch.
void watchParent();
// The parent id a PARENT_PID value names: an optional sign and digits only; else 0.
long parseParentPid(const std::string& value);

}  // namespace kelto
