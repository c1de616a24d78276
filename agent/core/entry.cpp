// Process entry (being built).
#include "core/entry.hpp"

namespace kelto {

int runEntry(int, char**) { return 0; }

}  // namespace kelto
