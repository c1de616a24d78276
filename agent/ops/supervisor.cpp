// Service managers of the agent: pm2's process list, systemd user units and launchd's property
// lists.
#include "ops/supervisor.hpp"

#include <algorithm>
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
constexpr auto kSupervisorCommandLimit = 30s;

std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

Result<RunResult> run(const std::vector<std::string>& argv) {
  CommandOptions cmd;
  cmd.process.argv = argv;
  cmd.process.stdinMode = StdioMode::kNull;
  cmd.combinedOutput = true;
  CancelableContext limited = withTimeout(Context::background(), kSupervisorCommandLimit);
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

std::string xmlUnescape(std::string_view s) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool replaced = false;
    for (const auto& [entity, c] : kEntities) {
      if (s.substr(i).starts_with(entity)) {
        out += c;
        i += entity.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += s[i++];
  }
  return out;
}

// Entries of a folder with the extension, in lexical order of their names.
std::vector<std::filesystem::path> filesWithExtension(const std::string& folder, std::string_view ext) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ext) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
  return out;
}

std::optional<Supervisor> systemdSupervisor(const std::string& self) {
  for (const auto& p : filesWithExtension(systemdUserUnitDir(), ".service")) {
    auto text = readFileLimited(p.string(), 1u << 20);
    if (!text) continue;
    auto program = unitExecProgram(*text);
    if (!program || resolved(*program) != self) continue;
    const std::string name = p.stem().string();
    const std::string unit = name + ".service";
    return Supervisor{.kind = "systemd",
                      .name = name,
                      .restart = {"systemctl", "--user", "restart", unit},
                      .status = {"systemctl", "--user", "status", "--no-pager", unit},
                      .logs = {"tail", "-n", "100", dataDirFile("agent.log")}};
  }
  return std::nullopt;
}

std::optional<Supervisor> launchdSupervisor(const std::string& self) {
  const std::pair<std::string, std::string> folders[] = {
      {launchAgentsDir(), "gui/" + std::to_string(::getuid())},
      {"/Library/LaunchDaemons", "system"},
  };
  for (const auto& [folder, domain] : folders) {
    for (const auto& p : filesWithExtension(folder, ".plist")) {
      auto text = readFileLimited(p.string(), 1u << 20);
      if (!text) continue;
      auto program = plistProgram(*text);
      if (!program || resolved(*program) != self) continue;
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

// Without a service manager the running agent restarts itself when asked: through a web sign-in
// when one is configured, else with the manager token, which is what /restart accepts.
Result<std::string> restartThroughRunningAgent() {
  auto cfg = config();
  if (!cfg->webuiUser.empty() && !cfg->webuiPassword.empty()) {
    LocalAgentRequest login{
        .contentType = "application/json",
        .body = nlohmann::json{{"user", cfg->webuiUser}, {"password", cfg->webuiPassword}}.dump()};
    auto signedIn = localAgentRequest("POST", "/ui/api/login", login, 4s);
    if (signedIn && signedIn->status < 300 && !signedIn->setCookies.empty()) {
      std::string cookie = signedIn->setCookies.back();
      cookie = cookie.substr(0, cookie.find(';'));
      auto restarted = localAgentRequest("POST", "/ui/api/restart", LocalAgentRequest{.cookie = cookie}, 4s);
      if (restarted && restarted->status < 300) {
        return std::string(
            "restart requested from the running agent (no service manager — it re-execs in place)");
      }
    }
  }
  if (!cfg->managerToken.empty()) {
    auto answer = localAgentRequest("POST", "/restart", cfg->managerToken, 4s);
    if (answer && answer->status < 300) return std::string("restart requested from the running agent");
  }
  return failf(
      "no service manager found and the agent is not reachable on port {} — set one up with:  {} service "
      "install",
      cfg->port, binName());
}

}  // namespace

std::string systemdUserUnitDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg == '/') return std::string(xdg) + "/systemd/user";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.config/systemd/user";
}

std::string launchAgentsDir() {
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/Library/LaunchAgents";
}

std::optional<std::string> unitExecProgram(std::string_view unitText) {
  for (const std::string& raw : split(unitText, "\n")) {
    std::string_view line = trimSpace(raw);
    if (!line.starts_with("ExecStart=")) continue;
    line = trimSpace(line.substr(10));
    // Prefixes that change how systemd runs the command, not which program it runs.
    while (!line.empty() && std::string_view("@-:+!").find(line.front()) != std::string_view::npos) {
      line.remove_prefix(1);
    }
    std::string word;
    if (line.starts_with('"')) {
      for (size_t i = 1; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        word += line[i];
      }
    } else {
      word = std::string(line.substr(0, line.find_first_of(" \t")));
    }
    if (word.empty()) return std::nullopt;
    return word;
  }
  return std::nullopt;
}

std::optional<std::string> plistProgram(std::string_view plistText) {
  size_t key = plistText.find("<key>ProgramArguments</key>");
  if (key == std::string_view::npos) return std::nullopt;
  size_t open = plistText.find("<string>", key);
  size_t arrayEnd = plistText.find("</array>", key);
  if (open == std::string_view::npos || (arrayEnd != std::string_view::npos && arrayEnd < open))
    return std::nullopt;
  open += 8;
  size_t close = plistText.find("</string>", open);
  if (close == std::string_view::npos) return std::nullopt;
  return xmlUnescape(plistText.substr(open, close - open));
}

std::string Supervisor::text() const { return kind.empty() ? "none" : fmt::format("{} ({})", kind, name); }

Supervisor detectSupervisor() {
  const std::string self = exePath();
  if (auto s = pm2Supervisor(self)) return *s;
  if (auto s = systemdSupervisor(self)) return *s;
  if (auto s = launchdSupervisor(self)) return *s;
  return {};
}

Result<std::string> restartAgentViaSupervisor() { return restartAgentViaSupervisor(detectSupervisor()); }

Result<std::string> restartAgentViaSupervisor(const Supervisor& su) {
  if (su.kind.empty()) return restartThroughRunningAgent();
  const std::string line = join(su.restart, " ");
  auto res = run(su.restart);
  if (!res) return failf("{}: {}", line, res.error().text());
  if (auto failure = exitError(res->status)) {
    return failf("{}: {} {}", line, failure->text(), trimSpace(res->combined));
  }
  return "restarted via " + su.text();
}

// Names only what runs here: the service manager that runs this program, or the way this build
// is started and the command that sets a manager up.
void suRestartHint(std::FILE* out) {
  Supervisor su = detectSupervisor();
  if (!su.kind.empty()) {
    std::fprintf(out, "    %s\n    # (or:  %s service restart)\n", join(su.restart, " ").c_str(),
                 binName().c_str());
    return;
  }
  std::fprintf(out,
               "    # no service manager found — set one up with:  %s service install\n"
               "    # stop the agent where it runs (Ctrl-C) and start it again as before, e.g.:\n"
               "    scripts/run.sh\n",
               binName().c_str());
}

}  // namespace kelto
