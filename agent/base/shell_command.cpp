#include "base/shell_command.hpp"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>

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

std::string processIdentity(pid_t pid) {
  std::ifstream boot("/proc/sys/kernel/random/boot_id");
  std::string bootID;
  std::getline(boot, bootID);
  std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (bootID.empty() || close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  // The fields after the name start at the third; the start time is the twenty-second.
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i == 22) return bootID + ":" + field;
  }
  return {};
}

void recordShellGroup(ShellCommand& cmd,
                      std::function<void(std::int64_t group, const std::string& identity)> record) {
  cmd.options.onStart = [record = std::move(record)](const Process& child) {
    record(static_cast<std::int64_t>(child.pid()), processIdentity(child.pid()));
  };
}

bool killLeftShellGroup(std::int64_t group, std::string_view identity) {
  // The identity proves the id was not reused; 0 and 1 would signal far more than one group.
  return group > 1 && !identity.empty() && processIdentity(static_cast<pid_t>(group)) == identity &&
         ::kill(-static_cast<pid_t>(group), SIGKILL) == 0;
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
