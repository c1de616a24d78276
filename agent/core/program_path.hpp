// Facts recorded when the program starts: start time, start directory, executable path.
#pragma once

#include <chrono>
#include <string>

namespace kelto {

// Records the start time (for the uptime) and the start directory; the entry calls it first.
void recordProgramStart();
std::chrono::steady_clock::time_point programStartTime();

// Remembers the working directory at start; the entry calls it before anything changes it.
void recordStartDirectory();
// The executable path as started (the path given to execve), joined to the start directory when
// relative with a leading "./" removed, symbolic links left as they are; "" when unknown.
std::string startedExecutablePath();

}  // namespace kelto
