// Values a request or turn context carries that the lower layers read: the conversation key, the
// turn's thinking level and the per-turn cache of memory query embeddings. The session layer's
// withSessionKey sets all of a turn's values at once; model clients only read them.
#pragma once

#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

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

// One query's embedding attempt; callers of the same query wait for the first one's outcome.
struct ContextMemoryCacheEntry {
  std::mutex mu;
  std::condition_variable_any readyCV;
  bool ready = false;
  std::vector<float> vector;
  std::optional<Error> err;
};

// Query embeddings computed within one conversation's context, shared by its tasks; keyed by the
// SHA-256 of the embeddings key and the query, at most kContextMemoryCacheEntries entries.
struct ContextMemoryCache {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<ContextMemoryCacheEntry>> queries;
};
inline constexpr size_t kContextMemoryCacheEntries = 32;

// Adds an empty cache, or returns ctx unchanged when it already has one.
[[nodiscard]] Context withContextMemoryCache(const Context& ctx);
// The context's cache; null when it has none.
[[nodiscard]] std::shared_ptr<ContextMemoryCache> contextMemoryCache(const Context& ctx);

}  // namespace kelto
