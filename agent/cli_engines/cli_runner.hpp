// Running coding-CLI children: bounded output, the child-process settings and the command runner.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

struct ProcessOptions;
class Process;

inline constexpr std::size_t kCLIOutputLimit = 32768;
// How long a killed CLI child's pipes are still read: a grandchild outside its group may hold them.
inline constexpr std::chrono::seconds kCLIDrainLimit{3};

// A child's standard output and standard error together, keeping only the last kCLIOutputLimit bytes.
// Written by the output pumps of one child, read after it ended.
class CLIBoundedOutput {
 public:
  void write(std::string_view data);
  std::string text() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

// The agent's environment followed by extra ("K=V" entries), one entry per name, the later value
// winning where a name repeats (it keeps the place of its last occurrence).
[[nodiscard]] std::vector<std::string> cliChildEnvironment(const std::vector<std::string>& extra);

// The child-process settings of CLI children, in two steps around Process::spawn:
//
//   configureCLIProcess(options);                 // its own process group
//   Process child = TRY(Process::spawn(options));
//   CLIProcessWatch watch(ctx, child);            // declared after child: must not outlive it
//   ... read the pipes with watch.outputContext(), wait with a background context ...
//
// When ctx ends the watch SIGKILLs the child's whole group at once (a group that is already gone
// counts as finished, not as an error), and outputContext() ends kCLIDrainLimit later, so readers of
// pipes that a process outside the group holds open give up. Call boundDrain() when the child has
// exited to bound the reads from then on as well.
void configureCLIProcess(ProcessOptions& options);

class CLIProcessWatch {
 public:
  CLIProcessWatch(const Context& ctx, Process& child);
  ~CLIProcessWatch();
  CLIProcessWatch(const CLIProcessWatch&) = delete;
  CLIProcessWatch& operator=(const CLIProcessWatch&) = delete;

  // Carries ctx's values; ends kCLIDrainLimit after the kill or after boundDrain(), whichever is first.
  const Context& outputContext() const;
  // Starts the drain limit now, unless it already runs.
  void boundDrain();
  // Whether ctx ended and the group was killed for it.
  bool killed() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Output and error of a CLI command. The error is the failure to start, the non-zero exit ("exit
// status 2") or the context's error after the kill; the output is kept either way.
struct [[nodiscard]] CLICommandResult {
  std::string output;
  std::optional<Error> error;
};

// Runs a short CLI command through the replaceable runner (defaultCLIRunCommand unless a test set
// one). Sets no time limit of its own: ctx carries the caller's.
CLICommandResult cliRunCommand(const Context& ctx, const std::string& exe,
                               const std::vector<std::string>& args);
// The real runner: environment with CI=1, NO_COLOR=1, TERM=dumb and PATH from cliRuntimePath(exe),
// the child-process settings above, both output streams into one CLIBoundedOutput.
CLICommandResult defaultCLIRunCommand(const Context& ctx, const std::string& exe,
                                      const std::vector<std::string>& args);

// As cliRunCommand, with the agent's own variables (KELTO_*, OSTRABEL_*, QUORVANEL_*: tokens, keys,
// the manager's address) left out of the child's environment: for package installs, whose scripts
// are outside code. A test runner set with setCLIRunCommandForTesting serves these calls too.
CLICommandResult cliRunCommandWithoutAgentVariables(const Context& ctx, const std::string& exe,
                                                    const std::vector<std::string>& args);
// The agent's environment less its own variables.
[[nodiscard]] std::vector<std::string> cliEnvironmentWithoutAgentVariables(std::vector<std::string> env);

using CLIRunCommandFunc =
    std::function<CLICommandResult(const Context&, const std::string&, const std::vector<std::string>&)>;
// Replaces the runner every caller uses and returns the previous one; an empty function puts the real
// one back.
CLIRunCommandFunc setCLIRunCommandForTesting(CLIRunCommandFunc fn);

}  // namespace kelto
