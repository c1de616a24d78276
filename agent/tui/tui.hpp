// The terminal UI entry.
#pragma once

#include <string>
#include <vector>

namespace kelto {

// Runs the terminal UI with its own flags; returns the process exit status.
int runTUICLI(const std::vector<std::string>& args);

}  // namespace kelto
