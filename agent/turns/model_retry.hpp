// Retry of a reply that ended in a model failure: one steering message in the queue that asks
// the model to continue from the saved conversation, never a replay of the old request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace kelto {

inline constexpr std::string_view kModelRetryText =
    "Retry the previous request after the model failure. Continue from the saved conversation and "
    "verified results. Inspect execution history and current state before repeating any action; do "
    "not repeat successful operations. This retry does not grant new permissions or expand the "
    "original task.";

// Queues the retry of the failed answer row once; a second ask for the same row succeeds without
// a second message. Nothing changes when it is refused.
[[nodiscard]] Status retryModelMessage(const std::string& session, std::int64_t answerID);

// What the retry asks of the subsystems above this one; app installs them. Empty members: no
// live voice, no saved work.
struct ModelRetryHooks {
  std::function<bool(const std::string& key)> liveVoiceBusy{};
  // The id of the conversation's open durable work, none when it has none.
  std::function<Result<std::optional<std::int64_t>>(const std::string& key)> currentWork{};
  std::function<Result<std::vector<std::int64_t>>(std::int64_t workID)> unresolvedWorkExecutions{};
};
void setModelRetryHooks(ModelRetryHooks hooks);

}  // namespace kelto
