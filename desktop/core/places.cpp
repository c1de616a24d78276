// XDG folders with their fallbacks under $HOME, read afresh so tests can point them elsewhere.
#include "desktop/core/places.hpp"

#include <climits>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#ifndef KELTOMAC_VERSION
#define KELTOMAC_VERSION "dev"
#endif

namespace keltomac {
namespace {

std::string home() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "/tmp";
}

// An XDG variable counts only when it is an absolute path, as the base-directory rules say.
std::string xdg(const char* name, const char* fallbackUnderHome) {
  if (const char* v = std::getenv(name); v != nullptr && v[0] == '/') return v;
  return home() + "/" + fallbackUnderHome;
}

}  // namespace

std::string defaultsPath() { return xdg("XDG_CONFIG_HOME", ".config") + "/KeltoMac/defaults.json"; }
std::string logDir() { return xdg("XDG_STATE_HOME", ".local/state") + "/Kelto"; }
std::string agentDir() { return xdg("XDG_DATA_HOME", ".local/share") + "/Kelto Agent/agent"; }
std::string workspaceDir() { return home() + "/Kelto Agent"; }
std::string agentLogPath() { return logDir() + "/agent.log"; }

std::string appFolderPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string exe(buf, static_cast<size_t>(n));
  return exe.substr(0, exe.rfind('/'));
}

std::string bundledBinaryPath() {
  std::string folder = appFolderPath();
  return folder.empty() ? "" : folder + "/kelto-agent";
}

std::string webDataDir() { return xdg("XDG_DATA_HOME", ".local/share") + "/KeltoMac/webkit"; }
std::string browserDataDir() { return xdg("XDG_DATA_HOME", ".local/share") + "/KeltoMac/browser"; }

const std::string& appVersion() {
  static const std::string v = KELTOMAC_VERSION;
  return v;
}

}  // namespace keltomac
