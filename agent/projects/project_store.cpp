// Project and prompt lookups: nothing is stored yet, so nothing is found.
#include "projects/project_store.hpp"

namespace kelto {

std::optional<Project> getProject(std::string_view) { return std::nullopt; }
std::optional<CustomPrompt> getPrompt(std::string_view) { return std::nullopt; }

bool ToolPolicy::allows(std::string_view) const { return true; }
ToolPolicy sessionToolPolicy(std::string_view) { return {}; }

}  // namespace kelto

namespace kelto {

PromptInfo effectivePromptInfo(std::string_view) { return {}; }

}  // namespace kelto
