// The setup wizard's frame: command forms, prompt primitives, main menu, banner, saving, showing,
// the restart offer and the mode menu.
#include "app/config_wizard.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <termios.h>
#include <unistd.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli_engines/engine_labels.hpp"
#include "core/manager_link.hpp"
#include "ops/local_agent.hpp"
#include "ops/self_update.hpp"
#include "ops/sidecar_env.hpp"
#include "ops/standalone_report.hpp"
#include "ops/supervisor.hpp"
#include "webui/webui_auth.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRule =
    "────────────────────────────────────────────────────────────────";

// The terminal state a secret prompt changed, for a signal that ends the process meanwhile.
struct EchoState {
  std::mutex mu;
  bool off = false;
  int fd = -1;
  termios saved{};
};

EchoState& echoState() {
  static auto* s = new EchoState();
  return *s;
}

// Turns echo off on a terminal for its lifetime; does nothing for piped input.
class EchoOff {
 public:
  explicit EchoOff(int fd) {
    termios t{};
    if (::isatty(fd) != 1 || ::tcgetattr(fd, &t) != 0) return;
    termios quiet = t;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    std::lock_guard lk(echoState().mu);
    if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return;
    echoState().off = true;
    echoState().fd = fd;
    echoState().saved = t;
    active_ = true;
  }
  ~EchoOff() {
    if (active_) restoreTerminalAfterSignal();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

std::string configPath() {
  std::string dir = config()->dataDir;
  while (dir.ends_with('/')) dir.pop_back();
  return dir + "/config.json";
}

std::string dirOfPath(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

void maskIn(std::string& value) {
  if (!value.empty()) value = maskedKey(value);
}

}  // namespace

void restoreTerminalAfterSignal() {
  EchoState& s = echoState();
  std::lock_guard lk(s.mu);
  if (!s.off) return;
  (void)::tcsetattr(s.fd, TCSANOW, &s.saved);  // nothing more can be done when this fails
  s.off = false;
}

// --- line reader ---

std::optional<std::string> LineReader::readLine() {
  std::string line;
  bool any = false;
  for (;;) {
    if (pos_ == len_) {
      ssize_t n;
      do {
        n = ::read(fd_, buf_, sizeof buf_);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) break;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    any = true;
    const char* start = buf_ + pos_;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
    if (nl != nullptr) {
      line.append(start, static_cast<size_t>(nl - start));
      pos_ += static_cast<size_t>(nl - start) + 1;
      return line;
    }
    line.append(start, len_ - pos_);
    pos_ = len_;
  }
  if (!any) return std::nullopt;
  return line;
}

// --- prompt primitives ---

std::string CfgUI::ask(std::string_view prompt) {
  if (closed_) return {};
  say("{}", prompt);
  std::fflush(out_);
  auto line = reader_.readLine();
  if (!line) {
    closed_ = true;
    say("\n");
    return {};
  }
  return std::string(trimSpace(*line));
}

std::string CfgUI::askHidden(std::string_view prompt) {
  if (closed_) return {};
  EchoOff quiet(reader_.fd());
  std::string answer = ask(prompt);
  // The Enter the user typed was not echoed either.
  if (quiet.active() && !closed_) say("\n");
  return answer;
}

std::string CfgUI::askDefault(std::string_view label, std::string_view current) {
  std::string a = ask(fmt::format("{} [{}]: ", label, current.empty() ? "empty" : current));
  if (a.empty()) return std::string(current);
  if (a == "-") return {};
  return a;
}

std::string CfgUI::askSecret(std::string_view label, std::string_view current) {
  std::string shown = current.empty() ? "not set" : maskedKey(current);
  std::string a = askHidden(fmt::format("{} [{}] (Enter keeps, - clears): ", label, shown));
  if (a.empty()) return std::string(current);
  if (a == "-") return {};
  return a;
}

int CfgUI::askInt(std::string_view label, int current) {
  std::string a = ask(fmt::format("{} [{}]: ", label, current));
  if (a.empty()) return current;
  auto n = parseInt(a);
  if (!n || *n < INT_MIN || *n > INT_MAX) {
    say("   ✗ not a number — kept {}\n", current);
    return current;
  }
  return static_cast<int>(*n);
}

bool CfgUI::askBool(std::string_view label, bool current) {
  const char* shown = current ? "on" : "off";
  std::string a = toLowerASCII(ask(fmt::format("{} [{}]: ", label, shown)));
  if (a.empty()) return current;
  if (a == "1" || a == "y" || a == "yes" || a == "on" || a == "true") return true;
  if (a == "0" || a == "n" || a == "no" || a == "off" || a == "false") return false;
  say("   ✗ answer on/off — kept {}\n", shown);
  return current;
}

bool CfgUI::yes(std::string_view question) {
  std::string a = toLowerASCII(ask(question));
  return a == "y" || a == "yes";
}

void CfgUI::set(std::string_view label, bool changed) {
  if (!changed) return;
  unsaved_ = true;
  say("   ✓ {}\n", label);
}

void CfgUI::editText(std::string_view label, std::string Config::*field, std::string_view name) {
  const std::string old = (*config()).*field;
  const std::string answer = askDefault(label, old);
  edit([&](Config& c) { c.*field = answer; });
  set(name, answer != old);
}

void CfgUI::editInt(std::string_view label, int Config::*field, std::string_view name) {
  const int old = (*config()).*field;
  const int answer = askInt(label, old);
  edit([&](Config& c) { c.*field = answer; });
  set(name, answer != old);
}

void CfgUI::editBool(std::string_view label, bool Config::*field, std::string_view name) {
  const bool old = (*config()).*field;
  const bool answer = askBool(label, old);
  edit([&](Config& c) { c.*field = answer; });
  set(name, answer != old);
}

// --- labels ---

std::string modeLabel() {
  auto cfg = config();
  if (cfg->standalone) return "STANDALONE — independent, no manager traffic";
  if (cfg->managerHost.empty()) return "managed (no manager configured yet)";
  return fmt::format("managed by {} (agent #{})", cfg->managerHost, cfg->agentID);
}

std::string parlowickLabel() {
  auto cfg = config();
  if (cfg->parlowickBotToken.empty() || cfg->parlowickURL.empty()) return "off";
  return "on · " + cfg->parlowickURL;
}

std::string updatesLabel() {
  auto cfg = config();
  if (!cfg->standalone) return "rolled out by the manager";
  if (cfg->disableAutoUpdate) return "daily auto-update OFF";
  return "daily auto-update on · " + updateBase();
}

// --- command forms ---

int runConfigWizard(const std::vector<std::string>& args, int in, std::FILE* out, std::FILE* err) {
  CfgUI ui(in, out, err);
  if (args.empty()) return ui.mainMenu();
  const std::string& form = args[0];
  if (form == "show") {
    ui.show();
  } else if (form == "test") {
    ui.testAll();
  } else if (form == "webui") {
    ui.printWebUIAccess(true);
  } else if (form == "managed" || form == "reconnect") {
    ui.reconnect();
    return ui.finish();
  } else if (form == "standalone") {
    ui.goStandalone(false);
    return ui.finish();
  } else {
    std::fputs(fmt::format("usage: {} config [show | standalone | reconnect | test | webui]\n", binName()).c_str(),
               err);
    return 2;
  }
  return 0;
}

// --- main menu ---

int CfgUI::mainMenu() {
  for (;;) {
    banner();
    auto cfg = config();
    say("  1) Mode          {}\n", modeLabel());
    say("  2) Model & keys  {}\n", modelLabel());
    say("  3) Telegram      {}\n", tgLabel());
    say("  4) Parlowick     {}\n", parlowickLabel());
    say("  5) Agent         name, system prompt, effort, limits\n");
    say("  6) Behaviour     permission gate, verifier, web search, browser, port\n");
    say("  7) Updates       {}\n", updatesLabel());
    say("  8) Show config\n");
    say("  9) Web UI        {}\n", webuiLabel());
    say(" 10) Memory        {}\n", memoryLabel());
    say("  s) Save{}      q) Quit\n", unsaved_ ? " *" : "");
    const std::string a = toLowerASCII(ask("> "));
    if (a == "1") {
      modeMenu();
    } else if (a == "2") {
      modelMenu();
    } else if (a == "3") {
      telegramMenu();
    } else if (a == "4") {
      parlowickMenu();
    } else if (a == "5") {
      agentMenu();
    } else if (a == "6") {
      behaviourMenu();
    } else if (a == "7") {
      updatesMenu();
    } else if (a == "8") {
      show();
    } else if (a == "9") {
      webuiMenu();
    } else if (a == "10") {
      memoryMenu();
    } else if (a == "s") {
      return finish();
    } else if (a == "q") {
      if (!unsaved_ || yes("Discard unsaved changes? [y/N] ")) return 0;
    }
    if (closed_) break;
  }
  if (!unsaved_) return 0;
  say("(stdin closed — saving pending changes)\n");
  return finish();
}

void CfgUI::banner() {
  const std::string path = configPath();
  say("\nKelto agent v{} — configuration  ({})\n", config()->version, path);
  const std::string beside = dirOfPath(exePath()) + "/config.json";
  if (beside != path && fileExists(beside)) {
    say("note: ignoring {} — this agent's data dir is {}\n", beside, config()->dataDir);
  }
  say("{}\n", kRule);
}

void CfgUI::show() {
  Config c = *config();
  forEachSecret(c, maskIn);
  // Left out, not masked: the key opens every sealed value in the database beside it.
  c.vaultKey.clear();
  auto text = encodeConfigFile(c);
  if (!text) {
    say("✗ {}\n", text.error().text());
    return;
  }
  say("{}{}", *text, text->ends_with('\n') ? "" : "\n");
}

int CfgUI::finish() {
  if (!unsaved_) {
    say("nothing changed\n");
    return 0;
  }
  const std::string path = configPath();
  if (auto st = saveConfig(); !st) {
    std::fflush(out_);
    std::fputs(fmt::format("✗ failed to write {}: {}\n", path, st.error().text()).c_str(), err_);
    return 1;
  }
  unsaved_ = false;
  say("✓ saved {}\n", path);
  offerRestart();
  return 0;
}

void CfgUI::offerRestart() {
  Supervisor su = detectSupervisor();
  if (!su.kind.empty()) {
    if (yes(fmt::format("Restart the agent now via {} to apply? [y/N] ", su.text()))) {
      auto done = restartAgentViaSupervisor(su);
      if (done) {
        say("✓ {}\n", *done);
      } else {
        say("✗ {}\n", done.error().text());
      }
    } else {
      say("Restart the agent to apply the changes:\n    {}\n", join(su.restart, " "));
    }
    return;
  }
  auto cfg = config();
  const std::string token = cfg->managerToken.empty() ? cfg->gatewayToken : cfg->managerToken;
  auto health = localAgentRequest("GET", "/health", "", 3s);
  auto hint = [&](std::string_view head) {
    say("{}\n", head);
    std::fflush(out_);
    suRestartHint(out_);
  };
  if (!health) return hint("Start / restart the agent to apply the changes:");
  if (!token.empty() && yes("Agent is running — restart it now to apply? [y/N] ")) {
    auto restart = localAgentRequest("POST", "/restart", token, 3s);
    if (restart && restart->status < 300) {
      say("✓ restart requested\n");
      return;
    }
    return hint("✗ restart request failed — restart it manually:");
  }
  hint("Restart the agent to apply the changes:");
}

// --- mode ---

void CfgUI::modeMenu() {
  const bool standalone = config()->standalone;
  say("\nMode: {}\n", modeLabel());
  say("{}", standalone ? "  1) Reconnect to a manager (managed mode)\n" : "  1) Switch to STANDALONE\n");
  say("  b) back\n");
  if (ask("> ") != "1") return;
  if (standalone) {
    reconnect();
  } else {
    goStandalone(true);
  }
}

void CfgUI::goStandalone(bool confirm) {
  if (config()->standalone) {
    say("   already standalone\n");
    return;
  }
  say("\nSwitching to STANDALONE will:\n"
      "  • tell the manager ONCE that this agent is now standalone (dashboard shows it as such)\n"
      "  • then stop ALL traffic to it: no check-in, no tunnel, no usage/history reports,\n"
      "    no manager-gateway models, no remote config pushes (/sync is refused)\n"
      "  • keep only an anonymous once-a-day check for new builds (can be turned off in Updates)\n"
      "  • keep API keys in config.json on this machine (the manager no longer delivers them)\n");
  if (confirm && !yes("Continue? [y/N] ")) return;
  auto cfg = config();
  if (!cfg->managerHost.empty() && !cfg->gatewayToken.empty()) {
    say("   notifying {} … ", cfg->managerHost);
    std::fflush(out_);
    auto ack = reportStandaloneToManager(binName() + " config");
    if (ack) {
      say("✓ manager acknowledged\n");
    } else {
      say("⚠ could not notify the manager ({}) — continuing anyway\n", ack.error().text());
    }
  }
  edit([](Config& c) {
    c.standalone = true;
    c.standaloneSince = formatRFC3339Local(std::chrono::system_clock::now());
  });
  unsaved_ = true;
  say("   ✓ mode: standalone (takes effect after restart)\n");
  if (!config()->webuiEnabled || config()->webuiPassword.empty()) {
    edit([](Config& c) {
      if (c.webuiUser.empty()) c.webuiUser = "admin";
      c.webuiPassword = randomPassword(16);
      c.webuiEnabled = true;
    });
    say("   ✓ web UI enabled — your Kelto chat + settings page on this machine:\n");
    printWebUIAccess(false);
  }
  if (!engineReady()) say("   ⚠ no working engine yet — set a model + API key (menu 2) or the agent cannot answer\n");
}

void CfgUI::reconnect() {
  say("\nReconnecting to a manager: the agent will check in on the next start, the manager\n"
      "will mark it online again and resume pushing config/keys.\n");
  std::string host = askDefault("Manager URL", config()->managerHost);
  edit([&](Config& c) { c.managerHost = host; });
  std::string token = askSecret("Gateway token", config()->gatewayToken);
  edit([&](Config& c) { c.gatewayToken = token; });
  if (host.empty() || token.empty()) {
    say("   ✗ both are required — staying standalone\n");
    return;
  }
  bool tunnel = askBool("Use reverse tunnel (NAT/home network)", config()->tunnelMode);
  edit([&](Config& c) {
    c.standalone = false;
    c.standaloneSince.clear();
    c.remoteAccess = false;
    c.remoteAccessSince.clear();
    c.remoteAccessIps.clear();
    c.tunnelMode = tunnel;
  });
  unsaved_ = true;
  say("   ✓ mode: managed (takes effect after restart)\n");
}

}  // namespace kelto
