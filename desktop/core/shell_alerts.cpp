// Texts as the user reads them; each function decides only from the values it is given.
#include "desktop/core/shell_alerts.hpp"

#include "desktop/core/agent_trust.hpp"
#include "desktop/core/settings.hpp"

namespace keltomac {
namespace {

// Builds the shell's alert texts and decides what follows each answer about the cloud link. JSON
// fields are read through one lenient helper: a value that is not an object, a missing key or a
// field that is not a string gives an empty text instead of an exception. Starting the link yields
// an alert, a page to open or nothing, and each later poll says whether to go on. No progress is
// kept here, so the caller holds the polling state.
std::string shellAlertsText(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

AlertText aboutText(const AboutFacts& f) {
  // The installed program's version and port appear only when it is installed; otherwise the
  // bundled version stands in. An unknown version prints as "?", so state "running" with no
  // version and port 9000 reads "Local agent: running (v?, port 9000)".
  std::string local = f.localInstalled ? "Local agent: " + f.localStateWord + " (v" + f.localVersion.value_or("?") +
                                             ", port " + std::to_string(f.localPort) + ")"
                                       : "Local agent: not installed (bundled v" + f.bundledVersion.value_or("?") + ")";
  return {"Kelto Agent v" + f.appVersion,
          "Updates: " + f.updateBase + "\nActive agent: " + f.activeURL + "\n" + local +
              "\nBrowser bridge: " + (f.bridgeUp ? "connected" : "waiting") +
              "\nLocal control API: http://127.0.0.1:" + std::to_string(f.controlPort) + "\n" +
              std::to_string(f.agentCount) + " agent(s) configured."};
}

CredentialsAlert credentialsAlert(const nlohmann::json& config, const std::string& address, const std::string& configPath) {
  CredentialsAlert out;
  out.text.message = "Local agent sign-in";
  out.text.info = "Address: " + address + "\nUsername: " + shellAlertsText(config, "webui_user") + "\nPassword: " +
                  shellAlertsText(config, "webui_password") +
                  "\n\nThe app signs in by itself; these are for signing in from another browser on this Mac. "
                  "They live in " + configPath + ".";
  // The text above shows a missing password as blank, but here the difference counts: an absent or
  // non-string password leaves nullopt, while a stored empty string is still a value.
  if (config.is_object()) {
    if (auto it = config.find("webui_password"); it != config.end() && it->is_string()) out.password = it->get<std::string>();
  }
  return out;
}

TerminalAlert terminalCommandAlert(const TerminalCommand::Report& report, const std::string& agentProgram,
                                   const std::string& launcherPath) {
  TerminalAlert out;
  // Both conditions are needed: the command must exist and its directory must be on the path. If
  // either fails, the alert gives the direct command instead, with the program's path in quotes so
  // that spaces in it do not split it.
  out.ready = report.commandAvailable && report.pathConfigured;
  if (out.ready) {
    out.text.message = "Kelto in your terminal";
    out.text.info = std::string("Open a new terminal tab and type kelto-agent. ") +
                    (report.launcherInstalled ? "It opens the TUI with this Mac's existing conversations and settings."
                                              : "Your existing command was preserved; its behavior is unchanged.") +
                    "\n\nFor a terminal tab that is already open, paste:\n\n" + std::string(kActivationLine) +
                    "\n\nShortcut: " + launcherPath;
  } else {
    out.text.message = "Terminal command needs attention";
    out.text.info = "Terminal setup is incomplete. You can still open the TUI directly with:\n\n\"" + agentProgram +
                    "\" tui";
  }
  // Problems are listed even when the command is ready. A blank line sets them apart, and the
  // newline goes before each entry but the first, so none trails.
  if (!report.problems.empty()) {
    out.text.info += "\n\n";
    for (size_t i = 0; i < report.problems.size(); ++i) out.text.info += (i > 0 ? "\n" : "") + report.problems[i];
  }
  return out;
}

// Plain http passes only when isLoopbackHost accepts the host, while https passes with any
// non-empty host. Every other scheme is refused. parseURL lower-cases the scheme, so the exact
// comparisons also cover "HTTPS".
bool isWebPageAddress(std::string_view url) {
  auto p = parseURL(url);
  if (!p || p->host.empty()) return false;
  return p->scheme == "https" || (p->scheme == "http" && isLoopbackHost(p->host));
}

CloudLinkStart cloudLinkStarted(const std::optional<nlohmann::json>& answer, const std::optional<std::string>& error) {
  // An error wins over any answer that came with it. An answer without a pending object or without
  // a verify_url produces no alert at all.
  if (error) return AlertText{"Could not start the cloud link", *error};
  if (!answer || !answer->is_object()) return std::monostate{};
  auto pending = answer->find("pending");
  if (pending == answer->end() || !pending->is_object()) return std::monostate{};
  std::string url = shellAlertsText(*pending, "verify_url");
  if (url.empty()) return std::monostate{};
  // The pane is one that agents drive and read: nothing but a web page goes there.
  if (!isWebPageAddress(url)) {
    return AlertText{"Could not start the cloud link", "The agent returned an address that is not a web page."};
  }
  return CloudApproval{url, "Kelto Agent — approve the cloud link in the browser (code " + shellAlertsText(*pending, "code") + ")"};
}

CloudPoll cloudLinkPolled(const std::optional<nlohmann::json>& answer) {
  // No answer, or one that is not an object, returns the default CloudPoll, whose again is false:
  // polling ends without an alert.
  if (!answer || !answer->is_object()) return {};
  std::string status;
  auto pending = answer->find("pending");
  if (pending != answer->end() && pending->is_object()) status = shellAlertsText(*pending, "status");
  auto linked = answer->find("linked");
  // Either sign is enough, and success is tested first, so linked set to true wins over a status
  // of "error". The type check comes before get because reading a non-boolean as bool throws.
  if ((linked != answer->end() && linked->is_boolean() && linked->get<bool>()) || status == "approved") {
    return {false,
            AlertText{"Connected to Kelto Cloud",
                      "The agent now uses your cloud workspace's models; every call is billed there and the agent "
                      "shows in your dashboard."},
            true};
  }
  // One of these words can only have come from a pending object, which is why pending can be
  // dereferenced here without another check.
  if (status == "denied" || status == "expired" || status == "error") {
    return {false,
            AlertText{"Cloud link not completed", "Status: " + status + ". " + shellAlertsText(*pending, "error") +
                                                      "\nYou can try again from Agents ▸ Local Agent."},
            false};
  }
  // Any other status, including a missing or unknown one, means the link is still open and polling
  // goes on.
  return {true, std::nullopt, false};
}

AlertText cloudEngineAnswered(const std::optional<nlohmann::json>& answer, const std::optional<std::string>& error) {
  if (error) return {"Could not switch to the cloud engine", *error};
  // Without an answer a null JSON value is passed on, and the model then reads as empty.
  return {"Kelto Cloud is the engine again",
          "Model: " + shellAlertsText(answer.value_or(nlohmann::json()), "model") +
              " — every request now goes through your cloud workspace."};
}

}  // namespace keltomac
