// What runs the agent as a service (pm2 or launchd), restarting through it, and the restart
// hints a command-line run prints.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace kelto {

struct Supervisor {
  std::string kind;  // "pm2" or "launchd"; empty when nothing was found
  std::string name;
  std::vector<std::string> restart;
  std::vector<std::string> status;
  std::vector<std::string> logs;

  // "pm2 (kelto)", or "none" without a kind.
  [[nodiscard]] std::string text() const;
};

// pm2 when its process list holds this program (links resolved); else a launchd plist of the
// user's LaunchAgents or of /Library/LaunchDaemons naming it; else an empty record.
[[nodiscard]] Supervisor detectSupervisor();
// Runs the supervisor's restart command: "restarted via <supervisor>", or "<command>: <error>
// <output>". Without a supervisor it asks the agent serving on this machine to restart.
[[nodiscard]] Result<std::string> restartAgentViaSupervisor();
// The same with a supervisor the caller has found already.
[[nodiscard]] Result<std::string> restartAgentViaSupervisor(const Supervisor& su);
// How to restart the agent by hand, one hint a line.
void suRestartHint(std::FILE* out);

}  // namespace kelto
