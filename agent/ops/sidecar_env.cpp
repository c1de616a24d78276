// Sidecar environment loading: KEY=VALUE lines, never overriding a non-empty variable.
#include "ops/sidecar_env.hpp"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "base/text.hpp"
#include "core/program_path.hpp"

namespace kelto {
namespace {

std::string stripQuotes(std::string s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == '"' || s[b] == '\'')) ++b;
  while (e > b && (s[e - 1] == '"' || s[e - 1] == '\'')) --e;
  return s.substr(b, e - b);
}

std::string sidecarEnvDirOf(const std::string& p) {
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

constexpr size_t kMaxLine = 64 * 1024;

}  // namespace

void loadSidecarEnv() {
  std::string exe = startedExecutablePath();
  if (exe.empty()) return;
  std::ifstream in(sidecarEnvDirOf(exe) + "/.env");
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) break;  // longer lines end the scan, as a line reader would
    std::string t(trimSpace(line));
    if (t.empty() || t[0] == '#') continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key(trimSpace(std::string_view(t).substr(0, eq)));
    std::string value = stripQuotes(std::string(trimSpace(std::string_view(t).substr(eq + 1))));
    if (key.empty()) continue;
    const char* cur = std::getenv(key.c_str());
    if (cur != nullptr && *cur != '\0') continue;
    // A failed setenv (a name with "=" cannot occur here) is ignored, as documented.
    (void)::setenv(key.c_str(), value.c_str(), 1);
  }
}

std::string exePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    std::string started = startedExecutablePath();
    return started.empty() ? "kelto" : started;
  }
  buf[n] = '\0';
  return std::string(buf);
}

std::string sidecarEnvPath() {
  std::string exe = startedExecutablePath();
  if (exe.empty()) return ".env";
  char resolved[PATH_MAX];
  std::string dir = ::realpath(exe.c_str(), resolved) ? sidecarEnvDirOf(resolved) : sidecarEnvDirOf(exe);
  return dir + "/.env";
}

}  // namespace kelto
