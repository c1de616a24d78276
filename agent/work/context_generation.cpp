// Placeholder until context resets land: every conversation is in its first generation.
#include "work/context_generation.hpp"

namespace kelto {

std::string sessionContextGeneration(std::string_view) { return ""; }

}  // namespace kelto
