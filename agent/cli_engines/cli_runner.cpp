// CLI children: the bounded output sink, group kill with a bounded drain, and the command runner.
#include "cli_engines/cli_runner.hpp"

#include <csignal>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "base/process.hpp"
#include "base/timer.hpp"
#include "cli_engines/cli_table.hpp"
#include "core/env.hpp"

namespace kelto {
namespace {

std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

ReplaceableCLIOperation<CLIRunCommandFunc>& runCommandOperation() {
  static ReplaceableCLIOperation<CLIRunCommandFunc> op;
  return op;
}

}  // namespace

void CLIBoundedOutput::write(std::string_view data) {
  std::lock_guard lk(mu_);
  if (buf_.size() + data.size() <= kCLIOutputLimit) {
    buf_.append(data);
    return;
  }
  // A fresh buffer, so a long run never keeps more than the limit allocated.
  std::string kept;
  kept.reserve(kCLIOutputLimit);
  if (data.size() < kCLIOutputLimit) {
    std::size_t fromOld = kCLIOutputLimit - data.size();
    kept.append(buf_, buf_.size() - fromOld, fromOld);
    kept.append(data);
  } else {
    kept.append(data.substr(data.size() - kCLIOutputLimit));
  }
  buf_ = std::move(kept);
}

std::string CLIBoundedOutput::text() const {
  std::lock_guard lk(mu_);
  return buf_;
}

std::vector<std::string> cliChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> all = currentEnvironment();
  all.insert(all.end(), extra.begin(), extra.end());
  std::unordered_map<std::string_view, std::size_t> last;
  for (std::size_t i = 0; i < all.size(); ++i) last[nameOf(all[i])] = i;
  std::vector<std::string> out;
  out.reserve(last.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (last[nameOf(all[i])] == i) out.push_back(all[i]);
  }
  return out;
}

void configureCLIProcess(ProcessOptions& options) { options.newProcessGroup = true; }

struct CLIProcessWatch::State {
  std::mutex mu;
  Process* child = nullptr;
  bool killed = false;
  bool draining = false;
  TimerService::TimerID drainTimer = 0;
  CancelableContext output;
  std::optional<std::stop_callback<std::function<void()>>> onEnd;

  void startDrainLocked() {
    if (draining) return;
    draining = true;
    drainTimer = TimerService::instance().schedule(std::chrono::steady_clock::now() + kCLIDrainLimit,
                                                   [end = output.cancel] { end(); });
  }
};

CLIProcessWatch::CLIProcessWatch(const Context& ctx, Process& child) : s_(std::make_unique<State>()) {
  s_->child = &child;
  s_->output = withCancel(withoutCancel(ctx));
  State* s = s_.get();
  // Runs on the cancelling thread (or here, when ctx has already ended): only a signal and a timer.
  s_->onEnd.emplace(ctx.stopToken(), [s] {
    std::lock_guard lk(s->mu);
    s->child->killGroup(SIGKILL);  // ESRCH, a group already gone, is ignored there
    s->killed = true;
    s->startDrainLocked();
  });
}

CLIProcessWatch::~CLIProcessWatch() {
  s_->onEnd.reset();  // waits for a kill in progress on another thread
  bool timer;
  {
    std::lock_guard lk(s_->mu);
    timer = s_->draining;
  }
  if (timer) TimerService::instance().cancel(s_->drainTimer);
  s_->output.cancel();
}

const Context& CLIProcessWatch::outputContext() const { return s_->output.ctx; }

void CLIProcessWatch::boundDrain() {
  std::lock_guard lk(s_->mu);
  s_->startDrainLocked();
}

bool CLIProcessWatch::killed() const {
  std::lock_guard lk(s_->mu);
  return s_->killed;
}

CLICommandResult cliRunCommand(const Context& ctx, const std::string& exe,
                               const std::vector<std::string>& args) {
  CLIRunCommandFunc fn = runCommandOperation().get();
  return fn ? fn(ctx, exe, args) : defaultCLIRunCommand(ctx, exe, args);
}

CLIRunCommandFunc setCLIRunCommandForTesting(CLIRunCommandFunc fn) {
  return runCommandOperation().set(std::move(fn));
}

std::vector<std::string> cliEnvironmentWithoutAgentVariables(std::vector<std::string> env) {
  std::erase_if(env, [](const std::string& entry) {
    for (std::string_view prefix : kEnvPrefixes) {
      if (entry.starts_with(prefix)) return true;
    }
    return false;
  });
  return env;
}

namespace {

enum class AgentVariables { kKeep, kDrop };

CLICommandResult runCLICommand(const Context& ctx, const std::string& exe, const std::vector<std::string>& args,
                               AgentVariables vars) {
  CLIBoundedOutput output;
  CommandOptions options;
  options.process.argv.push_back(exe);
  options.process.argv.insert(options.process.argv.end(), args.begin(), args.end());
  options.process.env =
      cliChildEnvironment({"CI=1", "NO_COLOR=1", "TERM=dumb", "PATH=" + cliRuntimePath(exe)});
  if (vars == AgentVariables::kDrop) {
    options.process.env = cliEnvironmentWithoutAgentVariables(std::move(*options.process.env));
  }
  configureCLIProcess(options.process);
  options.onOutput = [&output](Stream, std::string_view data) { output.write(data); };
  // A background process the command left behind may hold the pipes open.
  options.drainAfterExit = kCLIDrainLimit;
  // One thread polls both pipes and the child, and kills the group when ctx ends.
  auto run = runCommand(ctx, std::move(options));
  CLICommandResult result;
  result.output = output.text();
  if (!run) {
    result.error = run.error();
  } else {
    result.error = exitError(run->status);
  }
  return result;
}

}  // namespace

CLICommandResult defaultCLIRunCommand(const Context& ctx, const std::string& exe,
                                      const std::vector<std::string>& args) {
  return runCLICommand(ctx, exe, args, AgentVariables::kKeep);
}

CLICommandResult cliRunCommandWithoutAgentVariables(const Context& ctx, const std::string& exe,
                                                    const std::vector<std::string>& args) {
  CLIRunCommandFunc fn = runCommandOperation().get();
  return fn ? fn(ctx, exe, args) : runCLICommand(ctx, exe, args, AgentVariables::kDrop);
}

}  // namespace kelto
