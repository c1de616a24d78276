// What runs the agent as a service (pm2 or launchd), restarting through it, and the restart
// hints a command-line run prints.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelto {

struct Supervisor {
  std::string kind;  // "pm2", "systemd" or "launchd"; empty when nothing was found
  std::string name;
  std::vector<std::string> restart;
  std::vector<std::string> status;
  std::vector<std::string> logs;

  // "pm2 (kelto)", or "none" without a kind.
  [[nodiscard]] std::string text() const;
};

// pm2 when its process list holds this program (links resolved); else a systemd user unit whose
// ExecStart program is this one; else a launchd plist of the user's LaunchAgents or of
// /Library/LaunchDaemons whose first program argument is this one; else an empty record. Files are
// taken in lexical order, and the program named must resolve to this executable exactly: a
// substring match would take "kelto-agent-old" or a comment for this agent.
[[nodiscard]] Supervisor detectSupervisor();
// $XDG_CONFIG_HOME/systemd/user, or ~/.config/systemd/user.
[[nodiscard]] std::string systemdUserUnitDir();
// ~/Library/LaunchAgents.
[[nodiscard]] std::string launchAgentsDir();
// The program of a unit's ExecStart= (its first word, unquoted); of a plist's first
// ProgramArguments string.
[[nodiscard]] std::optional<std::string> unitExecProgram(std::string_view unitText);
[[nodiscard]] std::optional<std::string> plistProgram(std::string_view plistText);

// Runs the supervisor's restart command: "restarted via <supervisor>", or "<command>: <error>
// <output>". Without a supervisor it asks the agent serving on this machine to restart.
[[nodiscard]] Result<std::string> restartAgentViaSupervisor();
// The same with a supervisor the caller has found already.
[[nodiscard]] Result<std::string> restartAgentViaSupervisor(const Supervisor& su);
// How to restart the agent by hand, one hint a line.
void suRestartHint(std::FILE* out);

}  // namespace kelto
