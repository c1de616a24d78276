// The browser pane without its widgets: tab ids.
#pragma once

#include <string>

namespace keltomac {

// "klt" + six characters drawn uniformly from a-z and 0-9 with the secure random source.
std::string newTabID();

}  // namespace keltomac
