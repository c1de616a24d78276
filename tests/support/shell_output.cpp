/*
 * Runs a command line through popen and collects its output until end of file, before pclose gives
 * the status.
 */
#include "support/shell_output.hpp"

#include <cstdio>

namespace kelto::testing {

ShellRun runShell(const std::string& cmd) {
  ShellRun run;
  // The parentheses make both redirections cover the whole line: with "a; b", a's errors are
  // captured too.
  FILE* p = ::popen(("(" + cmd + ") </dev/null 2>&1").c_str(), "r");
  if (p == nullptr) return run;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) run.output.append(buf, n);
  run.ok = ::pclose(p) == 0;
  return run;
}

std::string shellOutput(const std::string& cmd) { return runShell(cmd).output; }

}  // namespace kelto::testing
