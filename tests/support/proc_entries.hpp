// What /proc says of a running process: its arguments and environment as the kernel holds them,
// and its threads.
#pragma once

#include <fstream>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"

namespace kelto::testing {

// The NUL-separated entries of /proc/<pid>/<name> ("cmdline", "environ"); empty when unreadable.
inline std::vector<std::string> procEntries(pid_t pid, const char* name) {
  auto raw = readFile(fmt::format("/proc/{}/{}", pid, name));
  std::vector<std::string> out;
  if (!raw) return out;
  size_t start = 0;
  for (size_t i = 0; i < raw->size(); ++i) {
    if ((*raw)[i] != '\0') continue;
    out.push_back(raw->substr(start, i - start));
    start = i + 1;
  }
  return out;
}

// Threads of the process now (this one when pid is 0); 0 when unreadable.
inline size_t threadCount(pid_t pid = 0) {
  std::ifstream status(pid == 0 ? std::string("/proc/self/status") : fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  return 0;
}

// A size field of /proc/<pid>/status ("VmRSS", "VmHWM") in bytes; -1 when unreadable.
inline long long procStatusBytes(pid_t pid, std::string_view field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':')
      return std::stoll(line.substr(field.size() + 1)) * 1024;  // the kernel reports kB
  }
  return -1;
}

}  // namespace kelto::testing
