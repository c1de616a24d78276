#include "support/build_paths.hpp"

#include <cstdlib>

// Every path below is defined for this file by tests/CMakeLists.txt.

namespace kelto::testing {

std::string agentBinary() { return KELTO_AGENT_BIN; }

std::string fakeProgramDir() { return KELTO_FAKE_BIN_DIR; }
std::string fakeHermesDir() { return KELTO_FAKE_HERMES_DIR; }

std::string processServerDir() {
  // A benchmark built in another tree names the installed fake itself.
  if (const char* dir = std::getenv("KELTO_PROCESS_SERVER_DIR"); dir != nullptr && *dir != '\0') return dir;
  return KELTO_PROCESS_SERVER_DIR;
}

std::string pgliteDir() { return KELTO_PGLITE_DIR; }
std::string tuiProbeBinary() { return KELTO_TUI_PROBE; }
std::string realCliDir() { return KELTO_REAL_CLI_DIR; }

}  // namespace kelto::testing
