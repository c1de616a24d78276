#include "base/shell_command.hpp"

#include <cerrno>
#include <csignal>

#include "base/files.hpp"
#include "base/text.hpp"

namespace kelto {

ShellCommand buildShellCommand(const Context& ctx, std::string_view command) {
  ShellCommand cmd{ctx, {}};
  cmd.options.process.argv = {"bash", "-c", std::string(command)};
  cmd.options.process.newProcessGroup = true;
  cmd.options.drainAfterExit = std::chrono::milliseconds(0);
  cmd.options.cancel = [](Process& child) { return killShellGroup(&child); };
  return cmd;
}

Status killShellGroup(Process* child) {
  if (child == nullptr || child->pid() <= 0) return {};
  // The leader is not reaped yet when this runs, so neither id can name another process.
  if (::kill(-child->pid(), SIGKILL) == 0) return {};
  if (::kill(child->pid(), SIGKILL) == 0) return {};
  return fail(osError("kill", std::to_string(child->pid()), errno));
}

Status runShellCommand(ShellCommand cmd) {
  const auto drain = cmd.options.drainAfterExit;
  RunResult run = TRY(runCommand(cmd.ctx, std::move(cmd.options)));
  if (auto err = exitError(run.status)) return fail(std::move(*err));
  if (run.drainExpired) {
    return failf("output still held open {} after the command ended", formatDuration(drain));
  }
  return {};
}

}  // namespace kelto
