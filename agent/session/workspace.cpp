// Working directories: not resolved yet (every operation reports so).
#include "session/workspace.hpp"

namespace kelto {
namespace {
Error notBuilt() { return Error("conversation working directories are not available in this build yet"); }
}  // namespace

std::string workspaceRoot() { return {}; }
Result<std::string> sessionWorkspace(std::string_view) { return fail(notBuilt()); }
Context bindSessionWorkspace(const Context& ctx, std::string_view) { return ctx; }
Result<std::string> workspaceForContext(const Context&) { return fail(notBuilt()); }
Result<std::string> prepareToolWorkspace(const Context&) { return fail(notBuilt()); }
std::string sessionWorkspacePrompt(std::string_view) { return {}; }
Result<std::string> sessionFileToolInput(const Context&, std::string_view, std::string_view input) {
  return std::string(input);
}
Result<std::string> canonicalWorkspace(std::string_view) { return fail(notBuilt()); }

}  // namespace kelto
