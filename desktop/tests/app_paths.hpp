// What the build made for the app's tests and where. Only app_paths.cpp is compiled with these
// paths, so every other test file's object is the same in any clone and comes from ccache.
#pragma once

#include <string>

namespace keltomac::testing {

// The app and its terminal program in the app folder the build made.
std::string appBinary();
std::string devBinary();
// The drop target standing in for a file manager's folder.
std::string dropTargetBinary();
// The folder under which each GUI scenario makes its own.
std::string guiRoot();
// The sanitizers' suppressions for the app's GUI libraries.
std::string lsanSuppressions();
std::string ubsanSuppressions();

}  // namespace keltomac::testing
