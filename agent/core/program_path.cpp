// Executable path from the kernel's record of the execve path name.
#include "core/program_path.hpp"

#include <climits>
#include <mutex>
#include <sys/auxv.h>
#include <unistd.h>

namespace kelto {
namespace {

// Guards the start time and start directory; allocated once and never freed, so code running
// during static destruction can still lock it.
std::mutex& mu() {
  static std::mutex* m = new std::mutex();
  return *m;
}

std::string& startDir() {
  static std::string* s = new std::string();
  return *s;
}

std::string programPathCurrentDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return {};
  return buf;
}

}  // namespace

// The caller must hold mu(). Without an earlier recordProgramStart, the first call's own time
// becomes the start time.
static std::chrono::steady_clock::time_point& startTime() {
  static auto* t = new std::chrono::steady_clock::time_point(std::chrono::steady_clock::now());
  return *t;
}

void recordProgramStart() {
  {
    // This scope ends before recordStartDirectory, which takes the same non-recursive mutex and
    // would otherwise deadlock.
    std::lock_guard lk(mu());
    startTime() = std::chrono::steady_clock::now();
  }
  recordStartDirectory();
}

std::chrono::steady_clock::time_point programStartTime() {
  std::lock_guard lk(mu());
  return startTime();
}

void recordStartDirectory() {
  std::lock_guard lk(mu());
  // The first directory read wins; a failed getcwd leaves it empty, so a later call tries again.
  if (startDir().empty()) startDir() = programPathCurrentDir();
}

std::string startedExecutablePath() {
  const char* fn = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (fn == nullptr || *fn == '\0') return {};
  std::string p = fn;
  if (p[0] == '/') return p;
  std::string dir;
  {
    std::lock_guard lk(mu());
    dir = startDir();
  }
  if (dir.empty()) dir = programPathCurrentDir();
  if (dir.empty()) return {};
  while (p.rfind("./", 0) == 0) p.erase(0, 2);
  // Started as "./bin/agent" in "/opt", this gives "/opt/bin/agent"; in "/", no second slash is
  // added.
  if (dir.back() != '/') dir.push_back('/');
  return dir + p;
}

}  // namespace kelto
