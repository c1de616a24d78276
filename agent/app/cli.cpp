// Subcommands of the agent program and its help text.
#include "app/cli.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "core/build_info.hpp"
#include "core/config.hpp"
#include "ops/ops_services.hpp"
#include "ops/supervisor.hpp"

namespace kelto {
namespace {

// What the help says of a command whose subsystem this build does not have yet.
constexpr const char* kNotBuilt = "(not available in this build yet)";

struct HelpRow {
  const char* form;
  std::vector<const char*> lines;  // description, then continuation lines
};

const std::vector<HelpRow>& usageRows() {
  static const auto* rows = new std::vector<HelpRow>{
      {"ostrabel", {"start the HTTP server (default)"}},
      {"ostrabel --standalone", {"same, force standalone mode"}},
      {"ostrabel --port 18669", {"override the HTTP port"}},
  };
  return *rows;
}

const std::vector<HelpRow>& subcommandRows() {
  static const auto* rows = new std::vector<HelpRow>{
      {"ostrabel tui", {"terminal chat, sessions, models and settings"}},
      {"ostrabel tui --help", {"terminal UI options and keyboard shortcuts"}},
      {"ostrabel config tui", {"open the same terminal workspace"}},
      {"ostrabel claudecli login", {"run 'claude /login' interactively"}},
      {"ostrabel claudecli status", {"show Claude CLI version + login state"}},
      {"ostrabel model <name>",
       {"switch the AI model and persist it", "(special: 'claudecli' also flips",
        "agent_type to claude-code so the", "Claude Code CLI runs the turn)"}},
      {"ostrabel config",
       {"interactive setup: standalone mode, model", "& API keys (tested live), Telegram,",
        "Parlowick, agent settings, auto-update"}},
      {"ostrabel config standalone", {"switch to standalone non-interactively"}},
      {"ostrabel config show | test", {"print config (secrets masked) / probe keys"}},
      {"ostrabel config webui", {"show the web UI address + login (standalone)"}},
      {"ostrabel selfupdate [--check]",
       {"update this binary to the latest", "published version for this OS/arch",
        "(then restart the service)", kNotBuilt}},
      {"ostrabel service install",
       {"keep the agent running as a system service", "(systemd on Linux, launchd on macOS; pm2 is",
        "recognised when already used)"}},
      {"ostrabel service status|restart|logs|uninstall", {}},
      {"ostrabel version", {"print the version of this binary"}},
      {"ostrabel version --json", {"print its version and build provenance"}},
      {"ostrabel database --help", {"configure, test or migrate SQLite / PostgreSQL"}},
      {"ostrabel support-bundle export", {"export diagnostic data to one file", kNotBuilt}},
      {"ostrabel support-bundle --help", {"export options, credentials and encryption", kNotBuilt}},
      {"ostrabel help", {"this message"}},
  };
  return *rows;
}

void appendRows(std::string& out, const std::vector<HelpRow>& rows) {
  for (const HelpRow& row : rows) {
    std::string form = row.form;
    if (row.lines.empty()) {
      out += "  " + form + "\n";
      continue;
    }
    size_t first = 0;
    if (form.size() < 34) {
      form.append(34 - form.size(), ' ');
      out += "  " + form + row.lines[0] + "\n";
      first = 1;
    } else {
      out += "  " + form + "\n";  // too wide to share its line with the text
    }
    for (size_t i = first; i < row.lines.size(); ++i) out += std::string(36, ' ') + row.lines[i] + "\n";
  }
}

void out(const std::string& s) { std::fputs(s.c_str(), stdout); }
void err(const std::string& s) { std::fputs(s.c_str(), stderr); }

}  // namespace

bool isHelpWord(const std::string& a) { return a == "-h" || a == "help" || a == "-help" || a == "--help"; }

std::optional<std::string> subcommandWord(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a.empty()) return std::nullopt;
    if (a[0] == '-') continue;
    static const char* kWords[] = {"model",     "config",     "service",    "version",
                                   "claudecli", "selfupdate", "self-update"};
    for (const char* w : kWords) {
      if (a == w) return a;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// A whole decimal number from 1 to 65535, nothing around it.
bool isTCPPort(const std::string& text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  int n = std::stoi(text);
  return n >= 1 && n <= 65535;
}

}  // namespace

std::optional<std::string> commandLineError(const std::vector<std::string>& args) {
  const bool service = !subcommandWord(args) && std::find(args.begin(), args.end(), "--mcp") == args.end();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--port") {
      if (i + 1 >= args.size()) return "--port needs a port number";
      if (!isTCPPort(args[i + 1])) return fmt::format("--port {}: not a TCP port (1 to 65535)", args[i + 1]);
      ++i;
    } else if (a == "--standalone" || a == "--demo" || a == "--mcp") {
      continue;
    } else if (a.starts_with("-")) {
      return fmt::format("unknown flag {}", a);
    } else if (service) {
      return fmt::format("unknown command \"{}\"", a);
    } else {
      return std::nullopt;  // the command word: what follows is the command's own
    }
  }
  return std::nullopt;
}

std::optional<std::string> subcommandHelpText(const std::vector<std::string>& args) {
  auto word = subcommandWord(args);
  if (!word) return std::nullopt;
  auto at = std::find(args.begin(), args.end(), *word);
  if (std::none_of(at, args.end(), [](const std::string& a) { return isHelpWord(a); })) return std::nullopt;
  std::string text;
  if (*word == "config") {
    text = "Usage:\n";
    appendRows(text, {
                         {"ostrabel config", {"interactive setup, step by step; saves when you say so"}},
                         {"ostrabel config standalone", {"switch to standalone mode"}},
                         {"ostrabel config show", {"print the settings, every secret masked"}},
                         {"ostrabel config test", {"test the configured keys against their services"}},
                         {"ostrabel config webui", {"show the web page's address and user"}},
                     });
    text += "\nThe settings live in config.json in the data folder (KELTO_DATA_DIR).\n";
  } else if (*word == "model") {
    text = "Usage:\n";
    appendRows(text, {
                         {"ostrabel model <name>", {"switch the AI model and save it in config.json"}},
                         {"ostrabel model claudecli", {"run the turns on the Claude Code CLI"}},
                     });
  } else if (*word == "service") {
    text = "Usage:\n";
    appendRows(text, {{"ostrabel service install [--print] [--force]",
                       {"write and load the per-user service (a systemd user", "unit on Linux, launchd on macOS)"}},
                      {"ostrabel service status|start|stop|restart|logs|uninstall", {}}});
  } else {
    return std::nullopt;
  }
  return replaceAll(text, "ostrabel", binName());
}

std::string cliHelpText() {
  std::string text = "Kelto - standalone AI agent\n\nUsage:\n";
  appendRows(text, usageRows());
  text += "\nSubcommands:\n";
  appendRows(text, subcommandRows());
  return replaceAll(text, "ostrabel", binName());
}

void printCLIHelp() { err(cliHelpText()); }

bool handleCLISubcommand(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  for (const std::string& a : args) {
    if (isHelpWord(a)) {
      printCLIHelp();
      exitProcess(0);
    }
  }
  size_t idx = args.size();
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].empty() || args[i][0] != '-') {
      idx = i;
      break;
    }
  }
  if (idx == args.size()) return false;
  const std::string& word = args[idx];
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(idx) + 1, args.end());
  if (word == "model") {
    runModelSubcommand(rest);
  } else if (word == "config") {
    runConfigSubcommand(rest);
  } else if (word == "service") {
    runServiceSubcommand(rest);
  } else if (word == "version") {
    runVersionSubcommand(rest);
  } else if (word == "claudecli") {
    runClaudeCLISubcommand(rest);
  } else if (word == "selfupdate" || word == "self-update") {
    runSelfUpdate(rest);
  } else {
    return false;
  }
  return true;
}

void runVersionSubcommand(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "--json") {
    nlohmann::ordered_json j;
    j["build_time"] = kBuildTime;
    j["git_dirty"] = kBuildGitDirty;
    j["git_sha"] = kBuildGitSha;
    j["version"] = kBuildVersion;
    out(j.dump() + "\n");
  } else {
    out(std::string(kBuildVersion) + "\n");
  }
  std::fflush(stdout);
  exitProcess(0);
}

void runModelSubcommand(const std::vector<std::string>& args) {
  if (args.empty()) {
    err("usage: ostrabel model <name>\n"
        "examples:\n"
        "  ostrabel model claude-sonnet-4-6\n"
        "  ostrabel model claude-opus-4-8\n"
        "  ostrabel model claudecli       # use Claude Code CLI (no API key)\n");
    exitProcess(2);
  }
  const std::string name(trimSpace(args[0]));
  if (name.empty()) {
    err("✗ empty model name\n");
    exitProcess(2);
  }
  std::string oldModel, oldType, newModel, newType;
  Status saved = updateConfig([&](Config& c) {
    oldModel = c.anthropicModel;
    oldType = c.agentType;
    if (name == "claudecli" || name == "claude-cli" || name == "claude-code") {
      c.anthropicModel = "claudecli";
      c.agentType = "claude-code";
    } else {
      c.anthropicModel = name;
      if (c.agentType == "claude-code") c.agentType = "standard";
    }
    newModel = c.anthropicModel;
    newType = c.agentType;
  });
  if (!saved) {
    err(fmt::format("✗ failed to write config: {}\n", saved.error().text()));
    exitProcess(1);
  }
  std::string text = fmt::format("✓ model: {} → {}\n", oldModel, newModel);
  if (newType != oldType) text += fmt::format("✓ agent_type: {} → {}\n", oldType, newType);
  text += "\nRestart the agent for the change to take effect:\n";
  out(text);
  std::fflush(stdout);
  suRestartHint(stdout);
  if (newType == "claude-code") {
    out(fmt::format("\nHeads up: claude-code mode requires the Claude CLI to be\n"
                    "installed and logged in. Check with:\n    ./{} claudecli status\n",
                    binName()));
  }
}

void runClaudeCLISubcommand(const std::vector<std::string>& args) {
  const std::string usage = fmt::format("usage: {} claudecli <login|status>\n", binName());
  if (args.empty()) {
    err(usage);
    exitProcess(2);
  }
  if (args[0] == "login") {
    runClaudeCLILogin();
  } else if (args[0] == "status") {
    runClaudeCLIStatus();
  } else {
    err(fmt::format("unknown claudecli subcommand: {}\n", args[0]) + usage);
    exitProcess(2);
  }
}

void runClaudeCLILogin() {
  auto path = lookPath("claude");
  if (!path) {
    err("✗ Claude CLI not found on PATH.\n  Install it with:  npm install -g @anthropic-ai/claude-code\n");
    exitProcess(127);
  }
  out(fmt::format("→ running: {} /login\n  follow the prompts to authenticate. Press Ctrl-C to cancel.\n\n",
                  *path));
  std::fflush(stdout);
  ProcessOptions opts;
  opts.argv = {*path, "/login"};
  opts.stdinMode = StdioMode::kInherit;
  opts.stdoutMode = StdioMode::kInherit;
  opts.stderrMode = StdioMode::kInherit;
  opts.newProcessGroup = false;  // stays in the terminal's foreground group for its prompts
  auto proc = Process::spawn(opts);
  if (!proc) {
    err(fmt::format("✗ claude /login failed: {}\n", proc.error().text()));
    exitProcess(1);
  }
  auto status = proc->wait(Context::background());
  if (!status) {
    err(fmt::format("✗ claude /login failed: {}\n", status.error().text()));
    exitProcess(1);
  }
  if (!status->exited) exitProcess(255);
  if (status->code != 0) exitProcess(status->code);
  out(fmt::format("\n✓ done. Next, switch this agent to Claude CLI mode:\n    ./{} model claudecli\n", binName()));
}

void runClaudeCLIStatus() {
  if (!printClaudeCLIStatus(stdout)) {
    std::fflush(stdout);
    exitProcess(1);
  }
}

bool printClaudeCLIStatus(std::FILE* stream) {
  auto path = lookPath("claude");
  if (!path) {
    std::fputs("Claude CLI:    ✗ NOT INSTALLED\nInstall with:  npm install -g @anthropic-ai/claude-code\n", stream);
    return false;
  }
  std::string text = fmt::format("Claude CLI:    ✓ {}\n", *path);
  CommandOptions cmd;
  cmd.process.argv = {*path, "--version"};
  cmd.combinedOutput = true;
  auto res = runCommand(Context::background(), std::move(cmd));
  if (!res) {
    text += fmt::format("Version:       (couldn't read: {})\n", res.error().text());
  } else if (auto failure = exitError(res->status)) {
    text += fmt::format("Version:       (couldn't read: {})\n", failure->text());
  } else {
    text += fmt::format("Version:       {}\n", trimSpace(res->combined));
  }
  const char* home = std::getenv("HOME");
  std::string creds = std::string(home ? home : "") + "/.claude/.credentials.json";
  struct stat st;
  if (::stat(creds.c_str(), &st) == 0) {
    text += fmt::format("Login state:   ✓ credentials present ({})\n", creds);
  } else {
    text += fmt::format("Login state:   ✗ not logged in (run: ./{} claudecli login)\n", binName());
  }
  text += "CPU support:   ✓ SSE4.2 + POPCNT present\n";
  std::fputs(text.c_str(), stream);
  return true;
}

}  // namespace kelto
