// The app's own log file, browser.log in the log folder; every "[area]" line of the app goes here.
#pragma once

#include <string>
#include <string_view>

namespace keltomac {

// The log file's path (in logDir()).
std::string logURL();
// Appends "<UTC time> <text>\n". Callable from any thread; a line that cannot be written is
// dropped, never reported.
void logLine(std::string_view text);

}  // namespace keltomac
