// Where the desktop app keeps its files on Linux, and its version: one function per place.
#pragma once

#include <string>

namespace keltomac {

// $XDG_CONFIG_HOME/KeltoMac/defaults.json (the user defaults).
std::string defaultsPath();
// $XDG_STATE_HOME/Kelto (the app log folder).
std::string logDir();
// $XDG_DATA_HOME/Kelto Agent/agent (this computer's agent folder).
std::string agentDir();
// ~/Kelto Agent (the agent's working folder for the user's files).
std::string workspaceDir();
// agent.log beside the app log (the local agent's output).
std::string agentLogPath();
// kelto-agent beside the running program (the app's copy of the agent); it may not exist.
std::string bundledBinaryPath();
// The folder of the running program: the app folder KeltoMac.app.
std::string appFolderPath();
// $XDG_DATA_HOME/KeltoMac/webkit (web view data; cookies in cookies.sqlite).
std::string webDataDir();
// $XDG_DATA_HOME/KeltoMac/browser (the browser tabs' own cookies and site data).
std::string browserDataDir();
// The project version, as `kelto-agent version` prints it.
const std::string& appVersion();

}  // namespace keltomac
