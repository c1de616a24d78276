// Context windows: none is known yet.
#include "models/context_window.hpp"

namespace kelto {

int modelContextWindow(std::string_view) { return 0; }

}  // namespace kelto
