// TerminalCommand::install on a home where everything is already in place, beside reading and
// stat-ing the same files by hand (what any check of them has to do); per call, in a temporary home.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "desktop/core/local_agent/terminal_command.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCalls = 2000;
constexpr int kRuns = 7;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double perCallMicros(F fn) {
  std::vector<double> runs;
  for (int r = 0; r < kRuns; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < kCalls; ++i) fn();
    runs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kCalls);
  }
  return median(runs);
}

}  // namespace

int main() {
  const std::string shell = "/bin/zsh";
  std::string home = std::filesystem::temp_directory_path().string() + fmt::format("/terminal-bench-{}", getpid());
  std::filesystem::create_directories(home + "/agent");
  keltomac::TerminalCommand tc{home, shell, std::nullopt, home + "/agent/kelto-agent"};
  std::ofstream(tc.agentProgram) << "#!/bin/sh\n";
  ::chmod(tc.agentProgram.c_str(), 0755);
  // A .zshrc of a person's size, so the block is looked for in a real file.
  std::string rc;
  while (rc.size() < 8000) rc += "alias g" + std::to_string(rc.size()) + "='git status --short --branch'\n";
  std::ofstream(home + "/.zshrc") << rc;
  auto first = tc.install();
  if (!first.pathConfigured || !first.launcherInstalled) {
    std::cerr << "set-up failed: " << first.toJSON().dump() << "\n";
    return 1;
  }

  size_t bytes = 0;
  double install = perCallMicros([&] {
    auto r = tc.install();
    if (!r.changes.empty()) std::abort();  // a configured home must stay untouched
  });
  const std::vector<std::string> files = {tc.agentProgram, tc.launcherPath(), home + "/.zprofile", home + "/.zshrc"};
  double bare = perCallMicros([&] {
    for (const auto& f : files) {
      struct stat st{};
      if (::stat(f.c_str(), &st) != 0) std::abort();
      if (f != tc.agentProgram) bytes += kelto::readFile(f)->size();
    }
  });
  std::cout << fmt::format("install on a configured home ({}): {:.1f} µs a call\n", shell, install);
  std::cout << fmt::format("stat of the 4 files and reading the 3 text files: {:.1f} µs ({:.1f}x)\n", bare,
                           install / bare);
  std::filesystem::remove_all(home);
  return bytes > 0 ? 0 : 1;
}
