// The work tools: their definitions, work_start, work_status and work_checkpoint, the checkpoint
// input shapes, compact_and_resume's preparation and the legacy todo mapping.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "models/message.hpp"
#include "work/work_record.hpp"
#include "work/work_wake.hpp"

namespace kelto {

class DBTx;

// work_start, work_checkpoint, compact_and_resume, work_status, wake_me, work_yield.
[[nodiscard]] std::vector<ToolDefinition> workToolDefinitionList();

// "work_start", "work_status" and "work_checkpoint"; every success answers the plan snapshot.
[[nodiscard]] Result<std::string> executeWorkTool(const Context& ctx, std::string_view session,
                                                  std::string_view tool, std::string_view input);

struct WorkCheckpointInput {
  WorkCheckpoint checkpoint{};
  std::int64_t through = 0;
};
// Every shape models send (nested, top-level, a JSON string, a list of one); refusals carry the hint.
[[nodiscard]] Result<WorkCheckpointInput> parseWorkCheckpointInput(std::string_view input);

// Inside the work_start transaction: closes the open plan as completed once it is finished.
[[nodiscard]] Status completePreviousPlan(const Context& ctx, DBTx& tx, std::string_view session,
                                          std::string_view previousResult);

// Saves the checkpoint through the tool gate and yields for a fresh context. ctx carries the
// session key; `held`: a call of this turn waits for the user's permission.
[[nodiscard]] Status prepareCompactAndResume(const Context& ctx, std::string_view input, bool held);

// wake_me's input, decoded leniently (names without case, unknown members ignored).
[[nodiscard]] Result<WorkWakeRequest> decodeWorkWakeRequest(std::string_view input);

// The one-line task list of older models, mapped onto the task board.
[[nodiscard]] Result<std::string> executeScopedTodo(const Context& ctx, std::string_view session,
                                                    std::string_view input);

// The tool gate, which work sits below; app installs it. Without it the checkpoint of
// compact_and_resume is saved directly.
struct WorkToolHooks {
  std::function<Result<std::string>(const Context& ctx, std::string_view tool, std::string_view input)> executeTool;
};
void setWorkToolHooks(WorkToolHooks hooks);

}  // namespace kelto
