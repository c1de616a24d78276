// A command line run by bash in a process group of its own, killed as a whole when its context
// ends: the shell tool's runner and that of scheduled shell commands.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/process.hpp"

namespace kelto {

// A prepared, not yet started "bash -c <command>". The caller sets the working folder, the
// environment and stdin (options.process), the output (options.combinedOutput, onOutput) and
// options.drainAfterExit.
struct ShellCommand {
  Context ctx;
  CommandOptions options;
};

[[nodiscard]] ShellCommand buildShellCommand(const Context& ctx, std::string_view command);

// SIGKILL to the child's whole process group, or to the child alone when that fails (its result
// is then the one returned). Nothing happens for a child that never started.
[[nodiscard]] Status killShellGroup(Process* child);

// "<boot id>:<start ticks>" of a live process, which no later process can share; "" when gone.
[[nodiscard]] std::string processIdentity(pid_t pid);

// Hands the started command's process group and its leader's identity to record, so that a later
// start of the agent can end a group that a crash left running (killLeftShellGroup).
void recordShellGroup(ShellCommand& cmd,
                      std::function<void(std::int64_t group, const std::string& identity)> record);

// SIGKILL to a group recorded by recordShellGroup, only while its leader is still that very
// process; true when it was signalled.
[[nodiscard]] bool killLeftShellGroup(std::int64_t group, std::string_view identity);

// Starts the command and waits for it and for its output to close. No error when it exited 0
// with every pipe closed in time; otherwise the first that applies: the start error (the
// context's when it ended before the start), the exit ("exit status 3", "signal: killed"), or
// that the output was still held open drainAfterExit after the process ended.
[[nodiscard]] Status runShellCommand(ShellCommand cmd);

}  // namespace kelto
