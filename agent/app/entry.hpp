// Process entry: argument dispatch and the start-up order of the agent service.
#pragma once

namespace kelto {

// Runs the program for its command line; returns the exit status (or ends the process itself).
int runEntry(int argc, char** argv);

}  // namespace kelto
