// Terminal UI entry (the terminal UI itself arrives with its own subsystem).
#include "tui/tui.hpp"

#include <cstdio>

namespace kelto {

int runTUICLI(const std::vector<std::string>&) {
  std::fputs("tui: the terminal UI is not available in this build yet\n", stderr);
  return 1;
}

}  // namespace kelto
