// Temporary: stand-ins until the budget lands.
#include "turns/tool_rounds.hpp"

namespace kelto {
ToolRoundBudget::ToolRoundBudget(int maxIterations) : limit(maxIterations < 1 ? 60 : std::min(maxIterations, 500)) {}
Result<std::string> ToolRoundBudget::request(const Context&, std::string_view) { return fail("unbuilt"); }
std::string toolRoundHandoff(const std::string&) { return "handoff"; }
}  // namespace kelto
