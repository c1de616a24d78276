// One coding-CLI child whose standard output is JSON lines: spawned with the CLI child settings,
// its output handed over object by object, its standard error kept as a tail.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/process.hpp"

namespace kelto {

struct CLIStreamSpec {
  std::string name;                 // in "Failed to start <name>: ..."
  std::vector<std::string> argv;    // argv[0] the executable
  std::vector<std::string> env;     // "K=V" added to the agent's environment, later ones winning
  std::optional<std::string> input; // written to standard input, then closed; none: /dev/null
  bool copyStderr = false;          // also copy the child's standard error to the agent's
};

struct CLIStreamEnd {
  std::optional<ExitStatus> status;  // none when the wait failed
  std::string exitText;              // "" for a clean exit, else "exit status 3", "signal: killed", ...
  std::string stderrTail;            // the last 4096 bytes, sanitized
  std::optional<Error> readError;    // a line over the limit or a failed read (the group was killed)
  bool contextEnded = false;
};

using CLIObjectFunc = std::function<void(const nlohmann::json& object)>;
using CLILineFunc = std::function<void(std::string_view line)>;

// Runs the child in HOME, in its own process group killed when ctx ends; each trimmed, non-empty
// output line that is a JSON object goes to onObject, any other to onOther (may be empty). Once the
// child has exited, pipes a grandchild still holds are read for at most kCLIDrainLimit. Fails only
// when the child cannot be started.
[[nodiscard]] Result<CLIStreamEnd> runCLIStreamChild(const Context& ctx, const CLIStreamSpec& spec,
                                                     const CLIObjectFunc& onObject, const CLILineFunc& onOther);

// The trimmed text cut to its first 500 bytes, with "…" when longer.
[[nodiscard]] std::string cliFailureQuote(std::string_view text);

}  // namespace kelto
