// The runtime context block: facts that change per request (time, memory notes, daily memory,
// running children, the task board), attached to the last user message of a request only.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "models/message.hpp"

namespace kelto {

[[nodiscard]] std::string currentTimePrompt(std::chrono::system_clock::time_point t);
[[nodiscard]] std::string turnContextPrompt(const std::string& session,
                                            std::chrono::system_clock::time_point t);
[[nodiscard]] std::string scopedDailyMemoryPrompt(const std::string& session);
// A new list; the block is ephemeral and never stored.
[[nodiscard]] std::vector<Message> withTurnContext(const std::vector<Message>& messages,
                                                   std::string_view text);

// What the block asks of memory, subagents and the task board; empty members add nothing.
struct RuntimeContextHooks {
  std::function<std::string(const std::string& session)> memoryRoot{};  // "" when none
  // The memory folder's link guard: false refuses the note file. Without it no daily note shows.
  std::function<bool(const std::string& root, const std::string& path)> memoryPathAllowed{};
  std::function<std::string(const std::string& session)> persistedMemory{};
  std::function<std::string(const std::string& session)> localSubagentStatusPrompt{};
  std::function<std::string(const std::string& session)> sharedTasksContext{};
};
void setRuntimeContextHooks(RuntimeContextHooks hooks);

}  // namespace kelto
