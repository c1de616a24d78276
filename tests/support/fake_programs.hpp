// Fake outside programs for tests (tests/fakes), installed by the build into one folder of their
// own, so that putting it first on PATH adds nothing else.
#pragma once

#include <string>

namespace kelto::testing {

// The folder holding the fakes (wp, claude).
std::string fakeProgramDir();
// The fake Hermes installation's sources (tests/fakes/hermes: the hermes program, install.sh).
std::string fakeHermesDir();
// PATH with the fakes' folder in front of the current one.
std::string pathWithFakePrograms();

}  // namespace kelto::testing
