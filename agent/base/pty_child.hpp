// A program started on a new pseudo-terminal, which is its controlling terminal, in a session of
// its own.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.hpp"

namespace kelto {

struct PtyStart {
  std::string path{};               // the executable, as execve takes it
  std::vector<std::string> argv{};  // argv[0] included
  std::vector<std::string> env{};   // "K=V" entries: the whole environment
  std::string dir{};                // the working folder; "" keeps the caller's
  unsigned short cols = 0;        // the window size; 0 leaves the terminal's default
  unsigned short rows = 0;
};

struct PtyProcess {
  pid_t pid = -1;
  int master = -1;  // close-on-exec and non-blocking; the caller closes it
};

// Forks, resets the child's signal mask and handlers, closes its other descriptors and executes.
// A failure to change folder or to execute is the error "fork/exec PATH: ..." (the child reaped).
[[nodiscard]] Result<PtyProcess> startOnPseudoTerminal(const PtyStart& start);

}  // namespace kelto
