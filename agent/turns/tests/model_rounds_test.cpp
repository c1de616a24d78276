// The pure parts of the model rounds: routing, the round limit and the turn's message list.
#include "turns/model_rounds.hpp"

#include <gtest/gtest.h>

namespace kelto {
namespace {

TEST(ModelRoundsTest, RoutingByNameAndProvider) {
  const struct {
    std::string model, provider, name;
    bool openAI, managed;
  } cases[] = {
      {"vendor/gpt-5", "", "gpt-5", true, false},
      {"vendor/gpt-5", "openai_compat", "vendor/gpt-5", true, false},
      {"vendor/gpt-5", "anthropic", "gpt-5", false, false},
      {"vendor/gpt-5", "openai", "gpt-5", true, false},
      {"claude-sonnet-4", "", "claude-sonnet-4", false, false},
      {"claude-sonnet-4", "openai_compat", "claude-sonnet-4", true, false},
      {"o3-mini", "", "o3-mini", true, false},
      {"my-local-model", "", "my-local-model", false, true},
      {"my-local-model", "openai_compat", "my-local-model", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + " / " + c.provider);
    const ModelRouting r = routeModel(c.model, c.provider);
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.openAIStyle, c.openAI);
    EXPECT_EQ(r.managed, c.managed);
  }
}

TEST(ModelRoundsTest, RoundLimit) {
  for (auto [configured, limit] : {std::pair{0, 60}, {-3, 60}, {1, 1}, {120, 120}, {500, 500}, {1000, 500}}) {
    EXPECT_EQ(toolRoundLimit(configured), limit) << configured;
  }
}

TEST(ModelRoundsTest, MessageListFromTheHistory) {
  const ImageData png{.data = "aGk=", .mediaType = "image/png"};
  std::vector<Message> history = {{.role = "system", .content = std::string("earlier")},
                                  {.role = "assistant", .content = std::string("answer")},
                                  {.role = "user", .content = std::string("look")}};

  auto plain = turnMessages(history, "look", {});
  ASSERT_EQ(plain.size(), 3u);  // the stored message is already last
  EXPECT_EQ(plain[0].role, "user");
  EXPECT_EQ(std::get<std::string>(plain[0].content), "[prior conversation summary]\nearlier");

  auto withImage = turnMessages(history, "look", {png});
  ASSERT_EQ(withImage.size(), 3u);
  const auto& blocks = std::get<std::vector<ContentBlock>>(withImage.back().content);
  ASSERT_EQ(blocks.size(), 2u);

  history.pop_back();
  auto appended = turnMessages(history, "next", {});
  ASSERT_EQ(appended.size(), 3u);
  EXPECT_EQ(appended.back().role, "user");
  EXPECT_EQ(std::get<std::string>(appended.back().content), "next");
  EXPECT_EQ(turnMessages({}, "first", {}).size(), 1u);
  EXPECT_EQ(turnMessages({}, "pic", {png}).size(), 1u);
}

}  // namespace
}  // namespace kelto
