// A command line run by bash in a process group of its own, killed as a whole when its context
// ends: the shell tool's runner and that of scheduled shell commands.
#pragma once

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

// Starts the command and waits for it and for its output to close. No error when it exited 0
// with every pipe closed in time; otherwise the first that applies: the start error (the
// context's when it ended before the start), the exit ("exit status 3", "signal: killed"), or
// that the output was still held open drainAfterExit after the process ended.
[[nodiscard]] Status runShellCommand(ShellCommand cmd);

}  // namespace kelto
