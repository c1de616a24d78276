// The git tools over runGit. User values that git reads as positional arguments are refused when
// they begin with "-", since git would take them as options (--upload-pack runs a command).
#include "tools/git_tools.hpp"

#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "base/process.hpp"
#include "base/text.hpp"
#include "turns/permission_gate.hpp"

namespace kelto {

namespace {

GitRun runGitArgv(const Context& ctx, std::vector<std::string> argv) {
  CommandOptions co;
  co.process.argv = std::move(argv);
  co.process.env = editEnvironment(currentEnvironment(), {"GIT_TERMINAL_PROMPT=0"});
  co.process.stdinMode = StdioMode::kNull;
  co.combinedOutput = true;
  auto ran = runCommand(ctx, std::move(co));
  if (!ran) return {"", ran.error()};
  return {std::string(trimSpace(ran->combined)), exitError(ran->status)};
}

// The reads run unasked in every permission mode, so what a repository names for git to run
// (fsmonitor, external diff, textconv and filter drivers, submodules) stays switched off.
GitRun runReadGit(const Context& ctx, const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> gitArgs = {"-C", dir};
  gitArgs.insert(gitArgs.end(), args.begin(), args.end());
  return runGitArgv(ctx, inertGitArgv(gitArgs));
}

}  // namespace

GitRun runGit(const Context& ctx, const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git", "-C", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  return runGitArgv(ctx, std::move(argv));
}

namespace {

using nlohmann::json;

std::string gitToolsStringArg(const json& in, std::string_view key) {
  auto it = in.find(key);
  return it != in.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool boolArg(const json& in, std::string_view key) {
  auto it = in.find(key);
  return it != in.end() && it->is_boolean() && it->get<bool>();
}

// The count cut to an integer; anything that does not cut to a positive one shows ten.
int logCount(const json& in) {
  auto it = in.find("count");
  if (it == in.end() || !it->is_number()) return 10;
  const double cut = std::trunc(it->get<double>());
  if (!(cut > 0)) return 10;
  return cut >= 1e9 ? 1000000000 : static_cast<int>(cut);
}

// The refusal of the first named value that git would read as an option; empty when none.
std::string optionLike(std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  for (const auto& [name, value] : values) {
    if (value.starts_with('-')) return fmt::format("Error: {} must not begin with \"-\"", name);
  }
  return {};
}

std::string orText(const std::string& output, std::string_view whenEmpty) {
  return output.empty() ? std::string(whenEmpty) : output;
}

std::string gitStatus(const Context& ctx, const std::string& w) {
  GitRun r = runReadGit(ctx, w, {"status", "--porcelain"});
  if (!r.ok()) return "Git not initialized or error: " + r.output;
  if (r.output.empty()) return "Working tree clean — no changes.";
  return "Changes:\n" + r.output;
}

std::string gitLog(const Context& ctx, const json& in, const std::string& w) {
  GitRun r = runReadGit(ctx, w, {"log", "--format=%h %an %ar %s", fmt::format("-n{}", logCount(in))});
  if (!r.ok()) return "Error: " + r.output;
  return orText(r.output, "No commits yet.");
}

constexpr std::size_t kDiffLimit = 3000;

std::string gitDiff(const Context& ctx, const json& in, const std::string& w) {
  std::vector<std::string> args = {"diff"};
  if (boolArg(in, "staged")) args.emplace_back("--staged");
  if (std::string file = gitToolsStringArg(in, "file"); !file.empty()) {
    args.emplace_back("--");
    args.push_back(std::move(file));
  }
  GitRun r = runReadGit(ctx, w, args);
  if (!r.ok()) return "Error: " + r.output;
  if (r.output.empty()) return "No changes.";
  if (r.output.size() > kDiffLimit) return r.output.substr(0, kDiffLimit) + "\n... (truncated)";
  return r.output;
}

std::string gitCommit(const Context& ctx, const json& in, const std::string& w) {
  std::string message = gitToolsStringArg(in, "message");
  if (message.empty()) message = "Update";
  (void)runGit(ctx, w, {"add", "-A"});  // what is left unstaged shows in the commit's answer
  GitRun r = runGit(ctx, w, {"commit", "-m", message});
  if (!r.ok()) return "Error committing: " + r.output;
  return r.output;
}

std::string gitSync(const Context& ctx, const json& in, const std::string& w, bool push) {
  std::string branch = gitToolsStringArg(in, "branch");
  if (std::string refused = optionLike({{"branch", branch}}); !refused.empty()) return refused;
  if (branch.empty()) {
    GitRun head = runGit(ctx, w, {"rev-parse", "--abbrev-ref", "HEAD"});
    branch = head.ok() && !head.output.empty() ? head.output : "main";
  }
  GitRun r = runGit(ctx, w, {push ? "push" : "pull", "origin", branch});
  if (!r.ok()) return (push ? "Error pushing: " : "Error pulling: ") + r.output;
  return r.output;
}

std::string gitInit(const Context& ctx, const std::string& w) {
  GitRun init = runGit(ctx, w, {"init"});
  if (!init.ok()) return "Error: " + init.output;
  (void)runGit(ctx, w, {"add", "-A"});  // the commit's answer tells what happened
  GitRun commit = runGit(ctx, w, {"commit", "-m", "Initial commit"});
  return init.output + "\n" + commit.output;
}

std::string gitClone(const Context& ctx, const json& in, const std::string& w) {
  const std::string url = gitToolsStringArg(in, "url");
  if (url.empty()) return "Error: url required";
  std::string directory = gitToolsStringArg(in, "directory");
  if (std::string refused = optionLike({{"url", url}, {"directory", directory}}); !refused.empty())
    return refused;
  // The clone belongs to the conversation: a relative directory lies inside its folder (an
  // absolute one replaces it).
  const std::string target = directory.empty() ? w : (std::filesystem::path(w) / directory).string();
  GitRun r = runGit(ctx, ".", {"clone", "--", url, target});
  if (!r.ok()) return "Error cloning: " + r.output;
  return "Cloned: " + url + "\n" + r.output;
}

std::string gitRemote(const Context& ctx, const json& in, const std::string& w) {
  std::string action = gitToolsStringArg(in, "action");
  if (action.empty()) action = "list";
  std::string name = gitToolsStringArg(in, "name");
  if (name.empty()) name = "origin";
  if (action == "list") return orText(runGit(ctx, w, {"remote", "-v"}).output, "No remotes.");
  if (action == "add") {
    const std::string url = gitToolsStringArg(in, "url");
    if (url.empty()) return "Error: URL required";
    if (std::string refused = optionLike({{"name", name}, {"url", url}}); !refused.empty()) return refused;
    GitRun r = runGit(ctx, w, {"remote", "add", "--", name, url});
    if (!r.ok()) return "Error: " + r.output;
    return "Remote '" + name + "' added: " + url;
  }
  if (action == "remove") {
    if (std::string refused = optionLike({{"name", name}}); !refused.empty()) return refused;
    GitRun r = runGit(ctx, w, {"remote", "remove", name});
    if (!r.ok()) return "Error: " + r.output;
    return "Remote '" + name + "' removed";
  }
  return "Unknown action: " + action;
}

std::string gitBranch(const Context& ctx, const json& in, const std::string& w) {
  std::string action = gitToolsStringArg(in, "action");
  if (action.empty()) action = "list";
  if (action == "list") return orText(runGit(ctx, w, {"branch", "-a"}).output, "No branches.");
  std::vector<std::string> args;
  const std::string name = gitToolsStringArg(in, "name");
  if (action == "create") {
    args = {"checkout", "-b", name};
  } else if (action == "delete") {
    args = {"branch", "-d", name};
  } else if (action == "switch") {
    args = {"checkout", name};
  } else {
    return "Unknown action: " + action;
  }
  if (name.empty()) return "Error: branch name required";
  if (std::string refused = optionLike({{"name", name}}); !refused.empty()) return refused;
  GitRun r = runGit(ctx, w, args);
  if (!r.ok()) return "Error: " + r.output;
  return r.output;
}

}  // namespace

std::string executeGitToolAt(const Context& ctx, std::string_view tool, const nlohmann::json& input,
                             const std::string& dir) {
  static const json kNone = json::object();
  const json& in = input.is_object() ? input : kNone;
  const std::string w = dir.empty() ? std::string("workspace") : dir;
  if (tool == "git_status") return gitStatus(ctx, w);
  if (tool == "git_log") return gitLog(ctx, in, w);
  if (tool == "git_diff") return gitDiff(ctx, in, w);
  if (tool == "git_commit") return gitCommit(ctx, in, w);
  if (tool == "git_push") return gitSync(ctx, in, w, true);
  if (tool == "git_pull") return gitSync(ctx, in, w, false);
  if (tool == "git_init") return gitInit(ctx, w);
  if (tool == "git_clone") return gitClone(ctx, in, w);
  if (tool == "git_remote") return gitRemote(ctx, in, w);
  if (tool == "git_branch") return gitBranch(ctx, in, w);
  return fmt::format("Unknown git tool: {}", tool);
}

}  // namespace kelto
