#include "support/fake_programs.hpp"

#include <cstdlib>

namespace kelto::testing {

std::string fakeProgramDir() { return KELTO_FAKE_BIN_DIR; }
std::string fakeHermesDir() { return KELTO_FAKE_HERMES_DIR; }

std::string pathWithFakePrograms() {
  const char* path = std::getenv("PATH");
  return fakeProgramDir() + (path && *path ? ":" + std::string(path) : std::string());
}

}  // namespace kelto::testing
