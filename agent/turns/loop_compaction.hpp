// Context rotation inside a long tool-using turn: whether it may run, and the compaction that
// continues the same request from a shorter, rebuilt prompt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "models/message.hpp"
#include "turns/history_compaction.hpp"

namespace kelto {

// None when a rotation may run; otherwise why not.
[[nodiscard]] std::optional<Error> loopCompactionBlocker(const std::string& session);

struct LoopCompaction {
  std::vector<Message> messages{};  // the rebuilt request, ending with the rotation message
  CompactionResult result{};
  std::optional<Error> error{};
};
// notes: the working notes of the current round; fixedTokens: the fixed prompt part.
[[nodiscard]] LoopCompaction compactLoopContext(const Context& ctx, const std::string& session,
                                                const std::string& notes, std::int64_t fixedTokens);

}  // namespace kelto
