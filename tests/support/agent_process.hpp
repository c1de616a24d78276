// Runs the real kelto-agent binary for black-box tests: environment, arguments, its log, its end.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/process.hpp"
#include "support/build_paths.hpp"

namespace kelto::testing {

// A TCP port that was free on 127.0.0.1 a moment ago, below the ephemeral range, with the ports
// at the given offsets from it (those an agent derives from its own port) free as well.
int freePort(std::initializer_list<int> alsoFree = {});
// A connection of its own to 127.0.0.1:port; -1 when refused.
int connectLoopback(int port);

struct AgentOptions {
  std::vector<std::string> args;
  // Variables set for the agent on top of agentEnvironment(dir, ...).
  std::vector<std::pair<std::string, std::string>> env;
  std::string dir;      // working folder, the test's own temporary folder (HOME goes below it)
  std::string logPath;  // where standard error goes
  // Words run before the binary, which exec it with its arguments (setpriv, prlimit).
  std::vector<std::string> launcher = {};
};

class AgentProcess {
 public:
  explicit AgentProcess(AgentOptions options);
  ~AgentProcess();  // ends the agent (by its pid) when it still runs

  bool started() const { return proc_.has_value(); }
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }
  // Waits until the log holds the text; false at the timeout.
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout) const;
  std::string log() const;
  // Waits until GET /health on the port gives the agent's answer, that is until the agent serves
  // (its signal handling is in place by then); false at the timeout or once the agent has ended.
  bool waitServing(int port, std::chrono::milliseconds timeout);
  // Waits for the agent to end; nullopt at the timeout.
  std::optional<ExitStatus> waitExit(std::chrono::milliseconds timeout);

 private:
  AgentOptions opts_;
  std::optional<Process> proc_;
  int logFd_ = -1;
};

// Runs the binary to completion (subcommands); standard output and error apart.
struct CommandRun {
  ExitStatus status;
  std::string out;
  std::string err;
};
// dir is the working folder, as AgentOptions::dir; input, when set, is its standard input.
CommandRun runAgentCommand(const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env,
                           const std::string& dir, std::optional<std::string> input = std::nullopt);

// The standard environment of an agent under test: PATH and the sanitizer options of the test;
// HOME and XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_STATE_HOME, XDG_CACHE_HOME in dir/home and TMPDIR
// in dir/tmp (made here), so the agent never touches the real home and its temporary files go
// with the test; then the given variables, which win over all of these. dir is the test's own
// temporary folder.
std::vector<std::string> agentEnvironment(const std::string& dir,
                                          const std::vector<std::pair<std::string, std::string>>& env);

}  // namespace kelto::testing
