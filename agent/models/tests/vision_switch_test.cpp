// The per-model image switch.
#include "models/vision_switch.hpp"

#include <gtest/gtest.h>

#include "core/config.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

TEST(VisionSwitchTest, VisionSwitchEndsAfterItsTime) {
  Config cfg;
  cfg.anthropicModel = "claude-vision-default";
  publishConfig(cfg);
  FakeClock clock;
  disableVisionFor("qwen-vl", 0s, clock);  // the switch is process-wide: start from an ended time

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

TEST(VisionSwitchTest, ReEnablingForgetsEveryModel) {
  FakeClock clock;
  disableVisionFor("model-a", 1h, clock);
  disableVisionFor("model-b", 1h, clock);
  reEnableVision();
  EXPECT_FALSE(visionDisabledFor("model-a", clock));
  EXPECT_FALSE(visionDisabledFor("model-b", clock));
}

}  // namespace
}  // namespace kelto
