// What the build made and where: the binaries under test and the folders of installed fixtures.
// Only build_paths.cpp is compiled with these paths, so every other file's object is the same in
// any clone and comes from ccache.
#pragma once

#include <string>

namespace kelto::testing {

// The agent binary under test.
std::string agentBinary();
// The folder holding the fake outside programs (wp, claude).
std::string fakeProgramDir();
// The fake Hermes installation's sources (tests/fakes/hermes: the hermes program, install.sh).
std::string fakeHermesDir();
// The folder the process-server fake and its packages are installed in (KELTO_PROCESS_SERVER_DIR
// when set).
std::string processServerDir();
// The folder the PostgreSQL WASM server and its packages are installed in.
std::string pgliteDir();
// The terminal UI's probe program.
std::string tuiProbeBinary();
// The folder the pinned coding CLIs are installed in.
std::string realCliDir();

}  // namespace kelto::testing
