// The standard turn's small texts: cost estimates and token counts.
#include "channels/telegram_turn.hpp"

#include <string>

#include <gtest/gtest.h>


namespace kelto {
namespace {

TEST(TelegramCost, PricesByModelFamilyWithCacheReadsBilledOnce) {
  struct Case {
    std::int64_t input, output, cacheRead, cacheWrite;
    const char* model;
    double usd;
  };
  const Case cases[] = {
      {1'000'000, 10'000, 400'000, 0, "claude-sonnet", 1.8 + 0.15 + 0.12},
      {1'000'000, 0, 0, 1'000'000, "Claude-OPUS-4", 15 + 18.75},
      {1'000'000, 1'000'000, 0, 0, "claude-3-haiku", 0.25 + 1.25},
      {1'000'000, 0, 1'000'000, 0, "claude-haiku-opus", 1.5},  // opus wins
      {100, 0, 500, 0, "gpt-test", 500 * 0.3 / 1'000'000},      // more reads than input: none uncached
  };
  for (const Case& c : cases)
    EXPECT_NEAR(estimateCostUSD(c.input, c.output, c.cacheRead, c.cacheWrite, c.model), c.usd, 1e-9) << c.model;
}

TEST(TelegramTokens, FormatsByMagnitude) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0"},         {999, "999"},       {1000, "1.00K"},   {1500, "1.50K"},       {9999, "10.00K"},
      {12'345, "12.3K"}, {999'999, "1000.0K"}, {1'000'000, "1.0M"}, {2'500'000, "2.5M"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(formatTokens(n), text) << n;
}

}  // namespace
}  // namespace kelto
