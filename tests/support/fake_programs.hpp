// Fake outside programs for tests (tests/fakes), installed by the build into one folder of their
// own, so that putting it first on PATH adds nothing else.
#pragma once

#include <string>

#include "support/build_paths.hpp"

namespace kelto::testing {

// PATH with the fakes' folder in front of the current one.
std::string pathWithFakePrograms();

}  // namespace kelto::testing
