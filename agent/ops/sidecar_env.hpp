// The sidecar environment file beside the executable, and the executable's own path.
#pragma once

#include <string>

namespace kelto {

// Sets unset or empty environment variables from ".env" beside the executable (as started).
void loadSidecarEnv();
// ".env" beside the executable with symbolic links resolved.
std::string sidecarEnvPath();
// Absolute path of the running executable, symbolic links resolved; "kelto" when unknown.
std::string exePath();

}  // namespace kelto
