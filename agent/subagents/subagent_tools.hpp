// The parent's management tools of local children (spawn, list, wait, check, follow-up, stop,
// close, present; publishing and reading results pass through), the follow-up and the stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "subagents/local_subagent.hpp"

namespace kelto {

// Result windows in characters: a list's, and a single child's, a wait's or the web UI's.
inline constexpr std::int64_t kSubagentListWindow = 1000;
inline constexpr std::int64_t kSubagentResultWindow = 16000;
// The longest wait_subagents waits, and how often it looks again.
inline constexpr int kSubagentMaxWaitSeconds = 30;
inline constexpr std::chrono::milliseconds kSubagentWaitTick{250};
// Undelivered follow-ups a child may hold.
inline constexpr std::int64_t kSubagentQueueLimit = 50;
inline constexpr std::size_t kSubagentMessageBytes = 100000;

// Cuts the child's result to the window of `size` characters from `offset` (clamped to the
// result), setting result_offset, result_chars and result_truncated.
void cutSubagentResult(LocalSubagent& child, std::int64_t offset, std::int64_t size);

// The dispatcher of the local tool family for the conversation of ctx: a JSON answer or the
// refusal the model reads.
[[nodiscard]] Result<std::string> executeLocalSubagent(const Context& ctx, std::string_view tool,
                                                       std::string_view input);

// A follow-up to a child ("steer" reaches a running turn between tool calls, otherwise the next
// turn), with a new per-turn limit in minutes when given. Under the dispatch lock, in one
// transaction.
[[nodiscard]] Status updateLocalSubagentWithTimeout(std::string_view parent, std::string_view child,
                                                    std::string_view message, bool steer,
                                                    std::optional<std::int64_t> timeoutMinutes);

// Stops a child: its queue paused as "stopped", a queued or running child marked stopped (and
// archived when closing), then everything running for it cancelled, all under the dispatch lock.
// The caller must not hold the dispatch lock.
enum class CloseChild { kNo, kYes };
[[nodiscard]] Status stopLocalSubagent(std::string_view parent, std::string_view child, CloseChild close);

}  // namespace kelto
