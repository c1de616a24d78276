// The model's view of a stored conversation: rows with earlier tool steps as historical
// observations, the execution_history tool, compaction checkpoints and conversation forks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "models/message.hpp"
#include "turns/execution_history.hpp"

namespace kelto {

// rowLimit below 0: every row.
[[nodiscard]] Result<std::vector<Message>> modelConversationHistory(const Context& ctx,
                                                                    const std::string& session, int rowLimit);
// A history modelConversationHistory gave, followed by `added`, a row without tool steps stored
// since: what reading it again would give. nullopt when other rows came or went meanwhile (or the
// history held no stored row), and the caller reads it again.
[[nodiscard]] std::optional<std::vector<Message>> historyWithStoredRow(const Context& ctx,
                                                                       const std::string& session,
                                                                       std::vector<Message> history,
                                                                       Message added);
[[nodiscard]] Result<std::string> executionHistoryTool(const Context& ctx, std::string_view rawInput);
[[nodiscard]] Result<std::string> executionCheckpoint(const Context& ctx, const std::string& session,
                                                      const std::vector<Message>& compacted,
                                                      std::size_t budget);
[[nodiscard]] std::string carryExecutionCheckpoints(const std::vector<Message>& compacted,
                                                    std::string_view checkpoint, std::size_t budget);
// Copies the rows (up to last when positive) and their steps; the number of rows read.
[[nodiscard]] Result<std::int64_t> forkConversationRows(const Context& ctx, const std::string& source,
                                                        const std::string& target, std::int64_t last);

// What the history asks of projects, cycle loops and the tools; empty members: every tool
// allowed, no loop, results shown as stored.
struct ModelHistoryHooks {
  std::function<bool(const std::string& session, const std::string& tool)> toolAllowed{};
  // The boundary row of the conversation's cycle loop, when one runs.
  std::function<std::optional<std::int64_t>(const std::string& session)> cycleBoundary{};
  // A step's result as a model is shown it again, wherever stored steps reach a model.
  std::function<std::string(const ExecutionStep& step)> executionResult{};
};
void setModelHistoryHooks(ModelHistoryHooks hooks);

}  // namespace kelto
