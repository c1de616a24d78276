#include "tools/shell_tool.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include <re2/re2.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/shell_command.hpp"
#include "base/text.hpp"
#include "core/request_context.hpp"
#include "session/workspace.hpp"
#include "tools/bounded_output.hpp"
#include "tools/tool_args.hpp"
#include "turns/permission_gate.hpp"
#include "work/work_services.hpp"

namespace kelto {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kDrainAfterExit = std::chrono::seconds(1);

// A limit too far out for the clock ends at its last instant instead of wrapping around.
SteadyClock::time_point deadlineAfter(std::int64_t seconds) {
  const SteadyClock::time_point now = SteadyClock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::time_point::max() - now);
  if (seconds >= room.count()) return SteadyClock::time_point::max();
  return now + std::chrono::seconds(seconds);
}

std::string absoluteDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  if (ec) return dir;
  std::string out = abs.lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string homeDir() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

bool bareFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\r\n") == std::string_view::npos;
}

}  // namespace

std::int64_t shellTimeoutSeconds(std::int64_t given) {
  return given > 0 ? given : kShellDefaultTimeoutSeconds;
}

Result<std::string> executeShellCtx(const Context& ctx, std::string_view input) {
  const nlohmann::json args = TRY(toolArgs(input));
  std::string command;
  std::int64_t given = 0;
  TRY(readField(args, "command", command, KeyMatch::kFoldCase));
  TRY(readField(args, "timeout_seconds", given, KeyMatch::kFoldCase));
  const std::int64_t limit = shellTimeoutSeconds(given);

  auto child = withDeadline(ctx, deadlineAfter(limit));
  ShellCommand cmd = buildShellCommand(child.ctx, shellCommandToRun(sessionKeyFromCtx(ctx), command));
  auto dir = prepareToolWorkspace(ctx);
  if (!dir) {
    child.cancel();
    return fail(dir.error());
  }

  BoundedToolOutput output(kShellOutputLimit);
  cmd.options.process.dir = *dir;
  cmd.options.process.stdinMode = StdioMode::kNull;
  // One pipe for both streams keeps them in the order the command wrote them.
  cmd.options.combinedOutput = true;
  cmd.options.onOutput = [&output](Stream, std::string_view chunk) { output.write(chunk); };
  cmd.options.drainAfterExit = kDrainAfterExit;
  recordShellGroup(cmd, [&ctx](std::int64_t group, const std::string& identity) {
    recordWorkStepProcess(ctx, group, identity);
  });
  Status run = runShellCommand(std::move(cmd));

  const std::string header =
      boundedToolText(fmt::format("$ cd {} && {}", absoluteDir(*dir), command), kShellHeaderLimit) + "\n";
  const std::string body = output.text(true);
  const std::optional<Error> ended = child.ctx.err();
  child.cancel();

  if (ended && errorIs(*ended, errDeadlineExceeded())) {
    KLOG("[shell] command timed out after {}s: {}", limit, quote(truncateRunes(command, 80)));
    return fmt::format("{}{}\n[killed: timeout {}s — process group terminated]", header, body, limit);
  }
  if (!run) {
    return fmt::format("{}{}{}\n[exit: {}]", header, body, sshIdentityHint(body, homeDir()),
                       run.error().text());
  }
  if (!body.empty()) return header + body + "\n[exit: 0]";
  return header + "(no output)\n[exit: 0]";
}

std::string sshIdentityHint(std::string_view output, std::string_view home) {
  static const RE2* const kMissingIdentity =
      new RE2("(?m)^Warning: Identity file (.+) not accessible: No such file or directory\\.");
  std::string name;
  if (!RE2::PartialMatch(output, *kMissingIdentity, &name)) return {};

  std::string text =
      "\n[SSH diagnosis: the identity file was not found locally. This attempt did not test that key's "
      "authorization. Check the previous successful connection's exact path and options before requesting "
      "new credentials.";
  if (!home.empty() && bareFileName(name)) {
    const std::string local = (std::filesystem::path(home) / ".ssh" / name).lexically_normal().string();
    struct stat st {};
    if (::stat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      text += fmt::format(
          " A same-named local file exists at {}; its presence alone does not establish remote access.",
          quote(local));
    }
  }
  return text + " No retry was performed.]\n";
}

}  // namespace kelto
