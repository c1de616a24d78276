// Service managers of the agent: pm2's process list and launchd's property lists.
#include "ops/supervisor.hpp"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "ops/local_agent.hpp"
#include "ops/sidecar_env.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

// A hung pm2 must not hold the command line.
constexpr auto kCommandLimit = 30s;

std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

Result<RunResult> run(const std::vector<std::string>& argv) {
  CommandOptions cmd;
  cmd.process.argv = argv;
  cmd.process.stdinMode = StdioMode::kNull;
  cmd.combinedOutput = true;
  CancelableContext limited = withTimeout(Context::background(), kCommandLimit);
  auto res = runCommand(limited.ctx, std::move(cmd));
  limited.cancel();
  return res;
}

std::optional<Supervisor> pm2Supervisor(const std::string& self) {
  auto pm2 = lookPath("pm2");
  if (!pm2) return std::nullopt;
  auto res = run({*pm2, "jlist"});
  if (!res || res->status.exitCode() != 0) return std::nullopt;
  // pm2 may print notices before the list.
  std::string_view out = res->combined;
  size_t open = out.find('[');
  if (open == std::string_view::npos) return std::nullopt;
  auto list = parseFirstJSONValue(out.substr(open));
  if (!list || !list->value.is_array()) return std::nullopt;
  for (const nlohmann::json& proc : list->value) {
    if (!proc.is_object() || !proc.contains("pm2_env") || !proc["pm2_env"].is_object()) continue;
    const nlohmann::json& env = proc["pm2_env"];
    std::string path = env.value("pm_exec_path", std::string());
    if (path.empty() || resolved(path) != self) continue;
    std::string name = proc.value("name", env.value("name", std::string()));
    return Supervisor{.kind = "pm2",
                      .name = name,
                      .restart = {"pm2", "restart", name},
                      .status = {"pm2", "describe", name},
                      .logs = {"pm2", "logs", name, "--lines", "100"}};
  }
  return std::nullopt;
}

std::optional<Supervisor> launchdSupervisor(const std::string& self) {
  const char* home = std::getenv("HOME");
  const std::pair<std::string, std::string> folders[] = {
      {std::string(home != nullptr ? home : "") + "/Library/LaunchAgents", "gui/" + std::to_string(::getuid())},
      {"/Library/LaunchDaemons", "system"},
  };
  for (const auto& [folder, domain] : folders) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      const std::filesystem::path& p = entry.path();
      if (p.extension() != ".plist") continue;
      auto text = readFileLimited(p.string(), 1u << 20);
      if (!text || text->find(self) == std::string::npos) continue;
      const std::string name = p.stem().string();
      const std::string target = domain + "/" + name;
      return Supervisor{.kind = "launchd",
                        .name = name,
                        .restart = {"launchctl", "kickstart", "-k", target},
                        .status = {"launchctl", "print", target},
                        .logs = {"tail", "-n", "100", dataDirFile("agent.log")}};
    }
  }
  return std::nullopt;
}

}  // namespace

std::string Supervisor::text() const { return kind.empty() ? "none" : fmt::format("{} ({})", kind, name); }

Supervisor detectSupervisor() {
  const std::string self = exePath();
  if (auto s = pm2Supervisor(self)) return *s;
  if (auto s = launchdSupervisor(self)) return *s;
  return {};
}

Result<std::string> restartAgentViaSupervisor() { return restartAgentViaSupervisor(detectSupervisor()); }

Result<std::string> restartAgentViaSupervisor(const Supervisor& su) {
  if (su.kind.empty()) {
    auto cfg = config();
    const std::string& token = cfg->managerToken.empty() ? cfg->gatewayToken : cfg->managerToken;
    auto answer = TRY(localAgentRequest("POST", "/restart", token, 3s));
    if (answer.status >= 300) return failf("agent answered {}", answer.status);
    return std::string("restart requested");
  }
  const std::string line = join(su.restart, " ");
  auto res = run(su.restart);
  if (!res) return failf("{}: {}", line, res.error().text());
  if (auto failure = exitError(res->status)) {
    return failf("{}: {} {}", line, failure->text(), trimSpace(res->combined));
  }
  return "restarted via " + su.text();
}

// Names only what runs here: the service manager that runs this program, or the way this build
// is started; the service command is not in this build yet, so it is never offered.
void suRestartHint(std::FILE* out) {
  Supervisor su = detectSupervisor();
  if (!su.kind.empty()) {
    std::fprintf(out, "    %s\n", join(su.restart, " ").c_str());
    return;
  }
  std::fprintf(out,
               "    # stop the agent where it runs (Ctrl-C) and start it again as before, e.g.:\n"
               "    scripts/run.sh\n");
}

}  // namespace kelto
