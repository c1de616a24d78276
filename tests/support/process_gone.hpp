// Whether a process the test started has ended, for tests of what a kill reaches.
#pragma once

#include <cerrno>
#include <csignal>
#include <string>
#include <sys/types.h>

#include <fmt/format.h>

#include "base/files.hpp"

namespace kelto::testing {

// Dead, or a zombie waiting for a PID 1 that may never reap it.
inline bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  auto stat = readFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return true;
  size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z';
}

}  // namespace kelto::testing
