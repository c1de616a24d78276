// The project_repos and project_tasks tools over the repositories and tasks of the manager's
// projects a managed agent is assigned to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "models/message.hpp"

namespace kelto {

[[nodiscard]] std::optional<ToolDefinition> projectReposToolDef();
[[nodiscard]] std::optional<ToolDefinition> projectTasksToolDef();

[[nodiscard]] Result<std::string> executeProjectRepos(const Context& ctx, std::string_view raw);
[[nodiscard]] Result<std::string> executeProjectTasks(const Context& ctx, std::string_view raw);

[[nodiscard]] Result<std::string> projectTasksList(const Context& ctx, std::string_view statusFilter);
[[nodiscard]] Result<std::string> projectTasksCreate(const Context& ctx, std::int64_t projectID,
                                                     std::string_view title, std::string_view description,
                                                     std::string_view priority, bool assignToMe);
[[nodiscard]] Result<std::string> projectTasksUpdate(const Context& ctx, std::int64_t taskID,
                                                     std::string_view status, std::string_view description);

// An http or https address without its user information (where a token would sit); other
// addresses unchanged.
[[nodiscard]] std::string withoutURLCredentials(std::string_view url);

}  // namespace kelto
