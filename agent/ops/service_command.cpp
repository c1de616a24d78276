// The service command over pm2, systemd user units and launchd, every program run through one
// runner so that the managers can be stood in for.
#include "ops/service_command.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "ops/local_agent.hpp"
#include "ops/ops_services.hpp"
#include "ops/sidecar_env.hpp"
#include "ops/supervisor.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kCommandLimit = 60s;

struct Ran {
  bool ok = false;
  std::string error;  // the run error ("exit status 3")
  std::string output;
};

// Runs a command line with both outputs collected, or attached to the terminal.
Ran runLine(const std::vector<std::string>& argv, bool attached = false) {
  Ran r;
  if (attached) {
    ProcessOptions opts;
    opts.argv = argv;
    opts.stdinMode = opts.stdoutMode = opts.stderrMode = StdioMode::kInherit;
    auto proc = Process::spawn(opts);
    if (!proc) {
      r.error = proc.error().text();
      return r;
    }
    auto status = proc->wait(Context::background());
    r.ok = status && !exitError(*status);
    return r;
  }
  CommandOptions cmd;
  cmd.process.argv = argv;
  cmd.process.stdinMode = StdioMode::kNull;
  cmd.combinedOutput = true;
  CancelableContext limited = withTimeout(Context::background(), kCommandLimit);
  auto res = runCommand(limited.ctx, std::move(cmd));
  limited.cancel();
  if (!res) {
    r.error = res.error().text();
    return r;
  }
  r.output = std::string(trimSpace(res->combined));
  if (auto failure = exitError(res->status)) {
    r.error = failure->text();
    return r;
  }
  r.ok = true;
  return r;
}

std::string dirOf(const std::string& p) {
  const size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// A unit value: "%" doubled (systemd's specifiers); quoted when it holds blanks or quotes.
std::string unitWord(std::string_view s, bool alwaysQuote = false) {
  std::string v;
  bool quote = alwaysQuote;
  for (char c : s) {
    if (c == '%') {
      v += "%%";
      continue;
    }
    if (c == '"' || c == '\\') {
      v += '\\';
      quote = true;
    }
    if (c == ' ' || c == '\t') quote = true;
    v += c;
  }
  return quote ? "\"" + v + "\"" : v;
}

// A value that systemd reads to the end of the line: only "%" needs escaping.
std::string unitPath(std::string_view s) {
  std::string v;
  for (char c : s) v += c == '%' ? std::string("%%") : std::string(1, c);
  return v;
}

std::string noManager() {
  return fmt::format("no service manager runs this agent ({} service install)\n", binName());
}

ServiceUnitInput unitInput(const std::string& label) {
  auto cfg = config();
  const std::string exe = exePath();
  return ServiceUnitInput{.label = label,
                          .exe = exe,
                          .workDir = dirOf(exe),
                          .dataDir = cfg->dataDir,
                          .logPath = dataDirFile("agent.log"),
                          .port = cfg->port};
}

#ifdef __APPLE__
constexpr bool kLaunchd = true;
#else
constexpr bool kLaunchd = false;
#endif

std::string unitFilePath(const std::string& label) {
  return kLaunchd ? launchAgentsDir() + "/" + label + ".plist"
                  : systemdUserUnitDir() + "/" + label + ".service";
}

int serviceStatus(const Supervisor& su, std::FILE* out) {
  auto cfg = config();
  std::fprintf(out, "binary:      %s\n", exePath().c_str());
  std::fprintf(out, "data dir:    %s\n", cfg->dataDir.c_str());
  std::fprintf(out, "supervisor:  %s\n", su.text().c_str());
  if (!su.kind.empty()) {
    Ran r = runLine(su.status);
    int shown = 0;
    for (const std::string& line : split(r.output, "\n")) {
      if (r.output.empty() || shown++ == 12) break;
      std::fprintf(out, "             %s\n", line.c_str());
    }
  }
  auto answer = localAgentRequest("GET", "/version", "", 3s);
  if (!answer) {
    std::fprintf(out, "agent:       NOT answering on port %d\n", cfg->port);
  } else {
    std::string version;
    bool busy = false;
    if (auto j = parseJSON(answer->body); j && j->is_object()) {
      if (auto v = j->find("version"); v != j->end() && v->is_string()) version = v->get<std::string>();
      if (auto b = j->find("busy"); b != j->end() && b->is_boolean()) busy = b->get<bool>();
    }
    std::fprintf(out, "agent:       running v%s on port %d (busy=%s)\n", version.c_str(), cfg->port,
                 busy ? "true" : "false");
  }
  if (su.kind.empty()) {
    std::fprintf(out,
                 "\nNo service manager keeps this agent alive. Set one up with:\n    %s service install\n",
                 binName().c_str());
  }
  return 0;
}

int serviceControl(const Supervisor& su, const std::string& action, std::FILE* out) {
  if (su.kind.empty()) {
    if (action == "restart") {
      auto done = restartAgentViaSupervisor(su);
      if (!done) {
        std::fprintf(out, "✗ %s\n", done.error().text().c_str());
        return 1;
      }
      std::fprintf(out, "✓ %s\n", done->c_str());
      return 0;
    }
    std::fputs(noManager().c_str(), out);
    return 1;
  }
  std::vector<std::string> argv;
  if (su.kind == "pm2") {
    argv = {"pm2", action, su.name};
  } else if (su.kind == "systemd") {
    argv = {"systemctl", "--user", action, su.name + ".service"};
  } else {
    const std::string target = su.restart.back();
    if (action == "stop") argv = {"launchctl", "bootout", target};
    if (action == "start") argv = {"launchctl", "kickstart", target};
    if (action == "restart") argv = su.restart;
  }
  Ran r = runLine(argv);
  if (!r.ok) {
    std::fprintf(out, "✗ %s failed: %s\n%s\n", join(argv, " ").c_str(), r.error.c_str(), r.output.c_str());
    return 1;
  }
  std::fprintf(out, "✓ %s: %s\n", action.c_str(), su.text().c_str());
  return 0;
}

int serviceUninstall(const Supervisor& su, std::FILE* out) {
  if (su.kind == "pm2") {
    std::fprintf(out, "this agent is managed by pm2 — remove it there:  pm2 delete %s && pm2 save\n",
                 su.name.c_str());
    return 0;
  }
  if (su.kind == "systemd") {
    const std::string unit = su.name + ".service";
    (void)runLine(
        {"systemctl", "--user", "disable", "--now", unit});  // an unloaded unit is removed all the same
    std::error_code ec;
    fs::remove(systemdUserUnitDir() + "/" + unit, ec);
    if (ec) {
      std::fprintf(out, "✗ %s\n", ec.message().c_str());
      return 1;
    }
    (void)runLine({"systemctl", "--user", "daemon-reload"});  // the file is gone; a stale load only lingers
    std::fprintf(out, "✓ removed systemd user unit %s\n", su.name.c_str());
    return 0;
  }
  if (su.kind == "launchd") {
    (void)runLine({"launchctl", "bootout", "gui/" + std::to_string(::getuid()) + "/" + su.name});
    std::error_code ec;
    fs::remove(launchAgentsDir() + "/" + su.name + ".plist", ec);  // one in /Library stays the admin's
    std::fprintf(out, "✓ removed launchd agent %s\n", su.name.c_str());
    return 0;
  }
  std::fputs("nothing to uninstall — no service manager runs this agent\n", out);
  return 0;
}

int serviceInstall(const Supervisor& su, bool print, bool force, std::FILE* out) {
  if (!su.kind.empty() && !force && !print) {
    std::fprintf(out, "already supervised by %s — nothing to do (use --force to rewrite)\n",
                 su.text().c_str());
    return 0;
  }
  const std::string kind = kLaunchd ? "launchd" : "systemd";
  const std::string label = su.kind == kind ? su.name : kDefaultServiceLabel;
  const ServiceUnitInput in = unitInput(label);
  const std::string text = kLaunchd ? launchdPlistText(in) : systemdUnitText(in);
  const std::string path = unitFilePath(label);
  if (print) {
    std::fprintf(out, "# %s\n%s", path.c_str(), text.c_str());
    return 0;
  }
  std::error_code ec;
  const std::string folder = dirOf(path);
  if (!fs::is_directory(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec || ::chmod(folder.c_str(), 0755) != 0) {
      std::fprintf(out, "✗ create %s: %s\n", folder.c_str(),
                   ec ? ec.message().c_str() : std::strerror(errno));
      return 1;
    }
  }
  if (Status wrote = atomicWriteFile(path, text, 0644); !wrote) {
    std::fprintf(out, "✗ %s\n", wrote.error().text().c_str());
    return 1;
  }
  if (kLaunchd) {
    const std::string domain = "gui/" + std::to_string(::getuid());
    (void)runLine({"launchctl", "bootout", domain, path});  // unloads an earlier copy when there is one
    Ran r = runLine({"launchctl", "bootstrap", domain, path});
    if (!r.ok) {
      std::fprintf(out, "✗ launchctl bootstrap: %s %s\n", r.error.c_str(), r.output.c_str());
      return 1;
    }
    std::fprintf(out, "✓ launchd agent %s loaded — starts at login, restarts on exit; log: %s\n",
                 label.c_str(), in.logPath.c_str());
    return 0;
  }
  const std::string unit = label + ".service";
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"systemctl", "--user", "daemon-reload"},
        std::vector<std::string>{"systemctl", "--user", "enable", "--now", unit}}) {
    Ran r = runLine(argv);
    if (!r.ok) {
      std::fprintf(out, "✗ %s: %s %s\n", join(argv, " ").c_str(), r.error.c_str(), r.output.c_str());
      return 1;
    }
  }
  std::fprintf(out, "✓ systemd user unit %s loaded — starts at login, restarts on exit; log: %s\n",
               label.c_str(), in.logPath.c_str());
  return 0;
}

}  // namespace

std::string systemdUnitText(const ServiceUnitInput& in) {
  return fmt::format(
      "[Unit]\n"
      "Description=Kelto agent\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "ExecStart={}\n"
      "WorkingDirectory={}\n"
      "Environment={}\n"
      "Environment={}\n"
      "Environment=KELTO_SUPERVISOR=systemd\n"
      "Restart=always\n"
      "StandardOutput=append:{}\n"
      "StandardError=append:{}\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      unitWord(in.exe), unitPath(in.workDir), unitWord("KELTO_DATA_DIR=" + in.dataDir),
      unitWord("KELTO_PORT=" + std::to_string(in.port)), unitPath(in.logPath), unitPath(in.logPath));
}

std::string launchdPlistText(const ServiceUnitInput& in) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict>\n"
      "  <key>Label</key><string>{}</string>\n"
      "  <key>ProgramArguments</key><array><string>{}</string></array>\n"
      "  <key>WorkingDirectory</key><string>{}</string>\n"
      "  <key>EnvironmentVariables</key><dict>\n"
      "    <key>KELTO_DATA_DIR</key><string>{}</string>\n"
      "    <key>KELTO_PORT</key><string>{}</string>\n"
      "    <key>KELTO_SUPERVISOR</key><string>launchd</string>\n"
      "    <key>PATH</key><string>/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin</string>\n"
      "  </dict>\n"
      "  <key>RunAtLoad</key><true/>\n"
      "  <key>KeepAlive</key><true/>\n"
      "  <key>StandardOutPath</key><string>{}</string>\n"
      "  <key>StandardErrorPath</key><string>{}</string>\n"
      "</dict></plist>\n",
      xmlEscape(in.label), xmlEscape(in.exe), xmlEscape(in.workDir), xmlEscape(in.dataDir), in.port,
      xmlEscape(in.logPath), xmlEscape(in.logPath));
}

int serviceCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  const std::string sub = args.empty() ? "status" : args[0];
  const std::set<std::string> flags(args.empty() ? args.end() : args.begin() + 1, args.end());
  static const std::set<std::string> kKnown = {"status",  "start",     "stop", "restart",
                                               "install", "uninstall", "logs"};
  if (!kKnown.contains(sub)) {
    std::fprintf(err,
                 "usage: %s service install [--print] [--force] | uninstall | status | start | stop | "
                 "restart | logs\n",
                 binName().c_str());
    return 2;
  }
  const Supervisor su = detectSupervisor();
  if (sub == "status") return serviceStatus(su, out);
  if (sub == "install") return serviceInstall(su, flags.contains("--print"), flags.contains("--force"), out);
  if (sub == "uninstall") return serviceUninstall(su, out);
  if (sub == "logs") {
    if (su.kind.empty()) {
      std::fputs(noManager().c_str(), out);
      return 1;
    }
    std::fflush(out);
    (void)runLine(su.logs, true);  // its outcome is the user's to read
    return 0;
  }
  return serviceControl(su, sub, out);
}

}  // namespace kelto
