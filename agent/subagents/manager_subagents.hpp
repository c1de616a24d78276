// Subagents of a managed agent: each child is a subtask registered with the manager's operations
// service, run here in an in-process model-and-tool loop and reported back when it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "models/message.hpp"

namespace kelto {

// What the child loop asks of the subsystems above this one; app installs them. Unset: no tools,
// the stored history as it is, no recovery, no usage records, no compaction, no CLI models, and
// children on detached threads.
struct ManagerSubagentHooks {
  // The conversation's tool catalogue, filtered for it.
  std::function<std::vector<ToolDefinition>(const std::string& key)> sessionTools{};
  // One tool call through the tool gate.
  std::function<Result<std::string>(const Context& ctx, std::string_view tool, std::string_view input)>
      executeTool{};
  std::function<std::vector<Message>(const Context& ctx, const std::string& key)> turnHistory{};
  // A fresh stored history after a failed call, at most once per run (retried is set).
  std::function<std::optional<std::vector<Message>>(const Context& ctx, const std::string& key,
                                                    std::string_view error, bool* retried)>
      recoverContext{};
  std::function<void(const std::string& key, const AnthropicResponse& answer, const std::vector<Message>& history,
                     std::int64_t systemTokens)>
      recordUsage{};
  std::function<std::int64_t(std::string_view system, const std::vector<ToolDefinition>& tools)> systemTokens{};
  std::function<void(const Context& ctx, const std::string& key)> compactAfterTurn{};
  // The coding-CLI engine that serves a model; "" for API models.
  std::function<std::string(std::string_view model)> cliEngine{};
  // Runs a child as a task of the service, on that task's context.
  std::function<void(std::string name, std::function<void(const Context& ctx)> run)> startTask{};
};
void setManagerSubagentHooks(ManagerSubagentHooks hooks);

// The three tools of the manager back-end. The spawn watches ctx only while it waits blocking.
[[nodiscard]] Result<std::string> executeSpawnSubagent(const Context& ctx, std::string_view input,
                                                       const std::string& parentKey);
[[nodiscard]] Result<std::string> executeCheckSubagent(std::string_view input);
[[nodiscard]] Result<std::string> executeListSubagents(std::string_view input);

// Runs one child to its end and reports it; a task already running in this process is skipped.
void runSubagentTask(const Context& ctx, std::int64_t taskID, std::int64_t subtaskID,
                     const std::string& callbackToken, const std::string& instruction, const std::string& title,
                     const std::string& childKey);
// The child's model-and-tool loop: its final answer.
[[nodiscard]] Result<std::string> runSubagentLoopBlocking(const Context& ctx, const std::string& childKey,
                                                          const std::string& title);
// Sends the child's outcome once (never in standalone mode); failures are only logged.
void reportSubagentResult(std::int64_t taskID, std::int64_t subtaskID, const std::string& callbackToken,
                          const std::string& status, const std::string& result, const std::string& error);

struct SubagentStatus {
  std::string status{};
  std::string resultText{};
  std::string errorText{};
};
[[nodiscard]] Result<SubagentStatus> fetchSubagentStatus(std::int64_t taskID, std::int64_t subtaskID);

// Whether the manager task's child loop runs in this process.
[[nodiscard]] bool subagentTaskInFlight(std::int64_t taskID);

// The blocking wait's poll interval (3 s); tests shorten it. Zero restores it.
void setSubagentPollIntervalForTesting(std::chrono::milliseconds every);

}  // namespace kelto
