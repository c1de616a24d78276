// The task board of a conversation's saved plan and the four tools that manage it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "models/message.hpp"
#include "work/work_record.hpp"

namespace kelto {

class DBTx;

// Raw input and session key in, the tool's answer out; create and update retry whole on
// PostgreSQL serialization failures.
[[nodiscard]] Result<std::string> executeTaskCreateScoped(std::string_view input, std::string_view session);
[[nodiscard]] Result<std::string> executeTaskUpdateScoped(std::string_view input, std::string_view session);
[[nodiscard]] Result<std::string> executeTaskCreateScopedOnce(std::string_view input, std::string_view session);
[[nodiscard]] Result<std::string> executeTaskUpdateScopedOnce(std::string_view input, std::string_view session);
[[nodiscard]] Result<std::string> executeTaskGetScoped(std::string_view input, std::string_view session);
[[nodiscard]] Result<std::string> executeTaskListScoped(std::string_view input, std::string_view session);

// Every id names exactly one task owned by the conversation.
[[nodiscard]] Status validateTaskScope(const Context& ctx, std::string_view session,
                                       const std::vector<std::int64_t>& ids);
// The requested dependencies that are still open, in order and once each.
[[nodiscard]] Result<std::vector<std::int64_t>> taskDependencies(const Context& ctx, DBTx& tx,
                                                                 std::string_view session, std::int64_t workID,
                                                                 std::int64_t ownID,
                                                                 const std::vector<std::int64_t>& requested);
// Releases the tasks that waited for the completed one.
[[nodiscard]] Status unblockTasksTx(const Context& ctx, DBTx& tx, std::int64_t completedID, std::string_view session);
// The milestones normalised and redacted as JSON, unchanged ones keeping their stored times.
[[nodiscard]] Result<std::string> prepareMilestones(std::string_view session, const std::vector<TaskMilestone>& milestones,
                                                    std::string_view storedJSON, std::string_view taskStatus);
[[nodiscard]] nlohmann::json milestoneSchema();
// task_create, task_update, task_get, task_list.
[[nodiscard]] std::vector<ToolDefinition> taskToolDefinitions();

}  // namespace kelto
