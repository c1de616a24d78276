// Temporary: stand-in until the shell analysis lands.
#include "turns/shell_analysis.hpp"

namespace kelto {
bool shellCouldMutateFiles(std::string_view, int) { return true; }
bool shellCallCouldMutate(const std::vector<std::string>&, int) { return true; }
}  // namespace kelto
