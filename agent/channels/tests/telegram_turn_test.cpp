// The standard turn's small texts: cost estimates, token counts, the client a model name picks
// and what the model is shown of a tool call.
#include "channels/telegram_turn.hpp"

#include <string>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "tools/tool_services.hpp"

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

TEST(TelegramModelClient, ChosenByTheModelName) {
  const std::pair<const char*, bool> cases[] = {
      {"gpt-test", true},      {"openai/gpt-4.1", true}, {"o1-mini", true},       {"o3", true},
      {"claude-test", false},  {"claude-opus-4-1", false}, {"kimi-k2", false},
  };
  for (const auto& [model, openAI] : cases) EXPECT_EQ(tgModelUsesOpenAI(model), openAI) << model;
}

TEST(TelegramToolResult, ErrorsCutsInvalidTextAndTheWrapper) {
  const std::string big(300'000, 'a');
  const std::string shown = tgToolResultText({.text = big}, "c1", "shell", false);
  EXPECT_EQ(shown, std::string(200'000, 'a') + "\n...(truncated)");

  // A cut never ends inside a character.
  const std::string hebrew = std::string(199'999, 'a') + "ש";
  EXPECT_EQ(tgToolResultText({.text = hebrew + "tail"}, "c1", "shell", false),
            std::string(199'999, 'a') + "\n...(truncated)");

  EXPECT_EQ(tgToolResultText({.text = "ok \xff\xfe"}, "c1", "shell", false), "ok \uFFFD");  // one mark for the run
  EXPECT_EQ(tgToolResultText({.text = {}, .error = Error("unknown tool \"nope\"")}, "c2", "nope", false),
            "Error: unknown tool \"nope\"");
  EXPECT_EQ(tgToolResultText({.text = "key sk-ant-abc123 end"}, "c1", "shell", false), "key [REDACTED] end");

  const std::string wrapped = tgToolResultText({.text = "hi"}, "c3", "shell", true);
  EXPECT_TRUE(wrapped.starts_with("[TOOL_RESULT id=c3 tool=shell status=ok]\n")) << wrapped;
  EXPECT_TRUE(wrapped.ends_with("hi")) << wrapped;
}

}  // namespace
}  // namespace kelto
