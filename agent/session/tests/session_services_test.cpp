// Session key and effort carried by contexts; the per-model image switch.
#include "session/session_services.hpp"

#include <gtest/gtest.h>

#include "core/config.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

TEST(SessionServicesTest, ContextValuesAndEffortFallback) {
  Config cfg;
  cfg.effort = "high";
  cfg.anthropicModel = "claude-default";
  publishConfig(cfg);

  Context bg;
  EXPECT_EQ(sessionKeyFromCtx(bg), "");
  Context s = withSessionKey(bg, "webui:abc");
  EXPECT_EQ(sessionKeyFromCtx(withEffortLevel(s, "low")), "webui:abc");  // survives further values

  EXPECT_EQ(effectiveEffortCtx(bg), "high");
  EXPECT_EQ(effectiveEffortCtx(withEffortLevel(s, "extra_high")), "extra_high");
  EXPECT_EQ(effectiveEffortCtx(withEffortLevel(s, "")), "high");
}

TEST(SessionServicesTest, VisionSwitchEndsAfterItsTime) {
  Config cfg;
  cfg.anthropicModel = "claude-vision-default";
  publishConfig(cfg);
  FakeClock clock;

  EXPECT_FALSE(visionDisabledFor("qwen-vl", clock));
  disableVisionFor("qwen-vl", 15min, clock);
  EXPECT_TRUE(visionDisabledFor("qwen-vl", clock));
  EXPECT_FALSE(visionDisabledFor("QWEN-VL", clock));
  clock.advance(15min - 1s);
  EXPECT_TRUE(visionDisabledFor("qwen-vl", clock));
  clock.advance(1s);
  EXPECT_FALSE(visionDisabledFor("qwen-vl", clock));

  // A blank name stands for the configured model, both ways.
  disableVisionFor(" ", 1min, clock);
  EXPECT_TRUE(visionDisabledFor("claude-vision-default", clock));
  EXPECT_TRUE(visionDisabledFor("", clock));
  disableVisionFor("claude-vision-default", 0s, clock);  // replaces the earlier end time
  EXPECT_FALSE(visionDisabledFor("", clock));
}

}  // namespace
}  // namespace kelto
