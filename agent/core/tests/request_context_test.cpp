// Session key, effort and memory cache carried by contexts.
#include "core/request_context.hpp"

#include <gtest/gtest.h>

#include "core/config.hpp"

namespace kelto {
namespace {

TEST(RequestContextTest, ContextValuesAndEffortFallback) {
  Config cfg;
  cfg.effort = "high";
  cfg.anthropicModel = "claude-default";
  publishConfig(cfg);

  Context bg;
  EXPECT_EQ(sessionKeyFromCtx(bg), "");
  Context s = withSessionKeyValue(bg, "webui:abc");
  EXPECT_EQ(sessionKeyFromCtx(withEffortLevel(s, "low")), "webui:abc");  // survives further values

  EXPECT_EQ(effectiveEffortCtx(bg), "high");
  EXPECT_EQ(effectiveEffortCtx(withEffortLevel(s, "extra_high")), "extra_high");
  EXPECT_EQ(effectiveEffortCtx(withEffortLevel(s, "")), "high");
}

TEST(RequestContextTest, MemoryCacheIsAddedOnceAndShared) {
  Context bg;
  EXPECT_EQ(contextMemoryCache(bg), nullptr);
  Context c = withContextMemoryCache(bg);
  auto cache = contextMemoryCache(c);
  ASSERT_NE(cache, nullptr);
  EXPECT_TRUE(cache->queries.empty());
  // A later turn value keeps the cache, and adding again keeps the first one.
  EXPECT_EQ(contextMemoryCache(withContextMemoryCache(withEffortLevel(c, "low"))), cache);
}

}  // namespace
}  // namespace kelto
