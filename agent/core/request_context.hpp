// Values a request or turn context carries that the lower layers read: the conversation key, the
// turn's thinking level and the per-turn cache of memory query embeddings. The session layer's
// withSessionKey sets all of a turn's values at once; model clients only read them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.hpp"

namespace kelto {

// Stores the conversation key alone (no working directory, no memory cache).
[[nodiscard]] Context withSessionKeyValue(const Context& ctx, std::string key);
// The conversation key a context carries; "" when none.
[[nodiscard]] std::string sessionKeyFromCtx(const Context& ctx);

// The thinking level chosen for this turn; "" means none.
[[nodiscard]] Context withEffortLevel(const Context& ctx, std::string level);
// The context's level when it carries a non-empty one, else the configured `effort`, as stored
// (low, high, extra_high, default, "").
[[nodiscard]] std::string effectiveEffortCtx(const Context& ctx);

// Query embeddings computed during one turn, shared by the turn's tasks.
struct ContextMemoryCache {
  std::mutex mu;
  std::unordered_map<std::string, std::vector<float>> embeddings;
};

// Adds an empty cache, or returns ctx unchanged when it already has one.
[[nodiscard]] Context withContextMemoryCache(const Context& ctx);
// The context's cache; null when it has none.
[[nodiscard]] std::shared_ptr<ContextMemoryCache> contextMemoryCache(const Context& ctx);

}  // namespace kelto
