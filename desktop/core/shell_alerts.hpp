// The texts of the shell's alerts that need no window: About, this computer's sign-in details,
// the terminal command's report, and the cloud link's answers.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/core/local_agent/terminal_command.hpp"

namespace keltomac {

struct AlertText {
  std::string message;
  std::string info;
  bool operator==(const AlertText&) const = default;
};

// The update server the About text names when `updateBase` is not set.
inline constexpr std::string_view kBuiltInUpdateBase = "https://updates.kelto.ai/mac";

struct AboutFacts {
  std::string appVersion;
  std::string updateBase;
  std::string activeURL;
  bool localInstalled = false;
  std::string localStateWord;
  std::optional<std::string> localVersion;    // of the installed program
  int localPort = 0;
  std::optional<std::string> bundledVersion;  // of the program inside the app
  bool bridgeUp = false;
  int controlPort = 0;
  size_t agentCount = 0;
};
AlertText aboutText(const AboutFacts& f);

// The sign-in details; password is the text to copy, none when config.json holds none.
struct CredentialsAlert {
  AlertText text;
  std::optional<std::string> password;
};
CredentialsAlert credentialsAlert(const nlohmann::json& config, const std::string& address, const std::string& configPath);

inline constexpr std::string_view kActivationLine = "export PATH=\"$HOME/.local/bin:$PATH\"; hash -r";
struct TerminalAlert {
  AlertText text;
  bool ready = false;  // offers "Copy activation command"
};
TerminalAlert terminalCommandAlert(const TerminalCommand::Report& report, const std::string& agentProgram,
                                   const std::string& launcherPath);

// Only a web page goes into the browser pane: https, or http to this computer.
bool isWebPageAddress(std::string_view url);

// The answer to starting the link: an alert, the approval page to open (with the window's
// title), or nothing at all.
struct CloudApproval {
  std::string url;
  std::string title;
};
using CloudLinkStart = std::variant<std::monostate, AlertText, CloudApproval>;
CloudLinkStart cloudLinkStarted(const std::optional<nlohmann::json>& answer, const std::optional<std::string>& error);

// One poll: go on polling, stop silently, or stop with an alert (linked tells the success).
struct CloudPoll {
  bool again = false;
  std::optional<AlertText> alert;
  bool linked = false;
};
CloudPoll cloudLinkPolled(const std::optional<nlohmann::json>& answer);

AlertText cloudEngineAnswered(const std::optional<nlohmann::json>& answer, const std::optional<std::string>& error);

}  // namespace keltomac
