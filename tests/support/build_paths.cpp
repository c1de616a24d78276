#include "support/build_paths.hpp"

#include <cstdlib>

// Without the build's folders, paths from the source root.
#ifndef KELTO_PROCESS_SERVER_DIR
#define KELTO_PROCESS_SERVER_DIR "tests/fakes/process_server"
#endif
#ifndef KELTO_PGLITE_DIR
#define KELTO_PGLITE_DIR "tests/pglite"
#endif

namespace kelto::testing {

std::string agentBinary() {
#ifdef KELTO_AGENT_BIN
  return KELTO_AGENT_BIN;
#else
  const char* b = std::getenv("KELTO_AGENT_BIN");
  return b ? b : "kelto-agent";
#endif
}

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
