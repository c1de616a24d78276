// The `service` command: install the agent as a per-user service (a systemd user unit on Linux,
// a launchd agent on macOS), control it, show its status and logs, and remove it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace kelto {

inline constexpr const char* kDefaultServiceLabel = "com.kelto.agent";

struct ServiceUnitInput {
  std::string label{}, exe{}, workDir{}, dataDir{}, logPath{};
  int port = 0;
};

// The systemd user unit and the launchd property list that install writes.
[[nodiscard]] std::string systemdUnitText(const ServiceUnitInput& in);
[[nodiscard]] std::string launchdPlistText(const ServiceUnitInput& in);

// Runs the subcommand, printing to out (the usage line to err); the exit status it asks for: 0,
// 1 for a failed command, 2 for a usage error.
[[nodiscard]] int serviceCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace kelto
