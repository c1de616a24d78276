// The CLI chat presentation: collected workspace images and the final answer.
#include "turns/cli_chat.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kelto {
namespace {

std::string image(int i) { return fmt::format("![s](/ui/api/wsfile?path=shots/{}.png)", i); }
std::string link(int i) { return fmt::format("/ui/api/wsfile?path=shots/{}.png", i); }

TEST(CLIChatPresentation, ImagesAreCollectedOncePerResponseUpToSixteen) {
  // Without a presentation nothing is remembered.
  rememberCLIChatImages(Context::background(), image(1));
  EXPECT_EQ(cliChatAnswerWithImages(Context::background(), "a"), "a");

  Context ctx = withCLIChatPresentation(Context::background(), nullptr);
  rememberCLIChatImages(ctx, image(1) + " and " + image(2) + image(1) + " ![x](/elsewhere.png)");
  // The answer shows image 1 already: only image 2 is appended, after a blank line.
  EXPECT_EQ(cliChatAnswerWithImages(ctx, "see " + image(1) + "\n\n"),
            "see " + image(1) + "\n\n![screenshot](" + link(2) + ")");

  for (int i = 3; i <= 20; ++i) rememberCLIChatImages(ctx, image(i));
  const std::string all = cliChatAnswerWithImages(ctx, "");
  EXPECT_NE(all.find(link(16)), std::string::npos);
  EXPECT_EQ(all.find(link(17)), std::string::npos);

  nextCLIChatResponse(ctx);
  EXPECT_EQ(cliChatAnswerWithImages(ctx, "b"), "b");
  rememberCLIChatImages(ctx, image(17));
  EXPECT_EQ(cliChatAnswerWithImages(ctx, "b"), "b\n\n![screenshot](" + link(17) + ")");
}

}  // namespace
}  // namespace kelto
