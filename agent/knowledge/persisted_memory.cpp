// Placeholder until the memory store lands: no notes.
#include "knowledge/persisted_memory.hpp"

namespace kelto {

std::string readPersistedMemoryForSession(std::string_view) { return ""; }

}  // namespace kelto
