// What the channels' turns share: the client a model name picks and what the model is shown of a
// tool call.
#include "channels/channel_turn.hpp"

#include <string>

#include <gtest/gtest.h>

#include "tools/tool_services.hpp"

namespace kelto {
namespace {

TEST(ChannelModelClient, ChosenByTheModelName) {
  const std::pair<const char*, bool> cases[] = {
      {"gpt-test", true},      {"openai/gpt-4.1", true}, {"o1-mini", true},       {"o3", true},
      {"claude-test", false},  {"claude-opus-4-1", false}, {"kimi-k2", false},
  };
  for (const auto& [model, openAI] : cases) EXPECT_EQ(channelModelUsesOpenAI(model), openAI) << model;
}

TEST(ChannelToolResult, ErrorsCutsInvalidTextAndTheWrapper) {
  const std::string big(300'000, 'a');
  const std::string shown = channelToolResultText({.text = big}, "c1", "shell", false);
  EXPECT_EQ(shown, std::string(200'000, 'a') + "\n...(truncated)");

  // A cut never ends inside a character.
  const std::string hebrew = std::string(199'999, 'a') + "ש";
  EXPECT_EQ(channelToolResultText({.text = hebrew + "tail"}, "c1", "shell", false),
            std::string(199'999, 'a') + "\n...(truncated)");

  EXPECT_EQ(channelToolResultText({.text = "ok \xff\xfe"}, "c1", "shell", false), "ok \uFFFD");  // one mark for the run
  EXPECT_EQ(channelToolResultText({.text = {}, .error = Error("unknown tool \"nope\"")}, "c2", "nope", false),
            "Error: unknown tool \"nope\"");
  EXPECT_EQ(channelToolResultText({.text = "key sk-ant-abc123 end"}, "c1", "shell", false), "key [REDACTED] end");

  const std::string wrapped = channelToolResultText({.text = "hi"}, "c3", "shell", true);
  EXPECT_TRUE(wrapped.starts_with("[TOOL_RESULT id=c3 tool=shell status=ok]\n")) << wrapped;
  EXPECT_TRUE(wrapped.ends_with("hi")) << wrapped;
}

}  // namespace
}  // namespace kelto
