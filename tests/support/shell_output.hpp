// Runs a shell command line for tests that drive outside programs (openssl, curl).
#pragma once

#include <string>

namespace kelto::testing {

struct ShellRun {
  bool ok = false;     // exited with status 0
  std::string output;  // standard output and standard error together
};

// Runs cmd with /bin/sh, standard input closed.
ShellRun runShell(const std::string& cmd);
// The output of runShell(cmd), whatever its status.
std::string shellOutput(const std::string& cmd);

}  // namespace kelto::testing
