// The git tools: fixed git commands in a conversation's working folder, answered with git's own
// output and a short verdict. Every failure is part of the result text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

struct GitRun {
  std::string output;            // standard output and error combined, trimmed
  std::optional<Error> failure;  // start failure, stop of the context, or non-zero exit

  bool ok() const { return !failure.has_value(); }
};

// git -C dir args... with the agent's environment and no terminal prompts, no standard input,
// in a process group of its own that a stop of ctx kills. No time limit: a call waits for git.
[[nodiscard]] GitRun runGit(const Context& ctx, const std::string& dir, const std::vector<std::string>& args);

// Runs the git tool `tool` on the decoded input in the working folder dir ("workspace" when
// empty). Members of the wrong type count as absent.
[[nodiscard]] std::string executeGitToolAt(const Context& ctx, std::string_view tool,
                                           const nlohmann::json& input, const std::string& dir);

}  // namespace kelto
