/*
 * Puts the fakes' folder ahead of the inherited PATH, or gives it alone when PATH is unset or
 * empty.
 */
#include "support/fake_programs.hpp"

#include <cstdlib>

namespace kelto::testing {

std::string pathWithFakePrograms() {
  const char* path = std::getenv("PATH");
  return fakeProgramDir() + (path && *path ? ":" + std::string(path) : std::string());
}

}  // namespace kelto::testing
