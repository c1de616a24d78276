// Context values of a request or turn.
#include "core/request_context.hpp"

#include "core/config.hpp"

namespace kelto {
namespace {

const ContextKey<std::string> kSessionKey{"session_key"};
const ContextKey<std::string> kEffortLevel{"effort_level"};
// Held by shared_ptr so that contexts derived from one another use the same cache and its mutex.
const ContextKey<std::shared_ptr<ContextMemoryCache>> kMemoryCache{"memory_cache"};

}  // namespace

Context withSessionKeyValue(const Context& ctx, std::string key) {
  return withValue(ctx, kSessionKey, std::move(key));
}

std::string sessionKeyFromCtx(const Context& ctx) {
  const std::string* key = ctx.value(kSessionKey);
  // A stored empty key and a missing one look the same to the caller.
  return key ? *key : std::string();
}

Context withEffortLevel(const Context& ctx, std::string level) {
  return withValue(ctx, kEffortLevel, std::move(level));
}

std::string effectiveEffortCtx(const Context& ctx) {
  if (const std::string* level = ctx.value(kEffortLevel); level && !level->empty()) return *level;
  return config()->effort;
}

Context withContextMemoryCache(const Context& ctx) {
  // Keeping the cache already there lets nested calls share its embeddings; a fresh one would hide
  // them.
  if (ctx.value(kMemoryCache)) return ctx;
  return withValue(ctx, kMemoryCache, std::make_shared<ContextMemoryCache>());
}

std::shared_ptr<ContextMemoryCache> contextMemoryCache(const Context& ctx) {
  const auto* cache = ctx.value(kMemoryCache);
  // The returned copy shares ownership, so the cache outlives the context for as long as the
  // caller holds it.
  return cache ? *cache : nullptr;
}

}  // namespace kelto
