// The ASK_USER block parser.
#include "session/ask_user.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelto {
namespace {

// Checks that pwParseAskUser takes a complete question block out of a message and returns the
// remaining text beside the decoded questions. Incomplete, malformed or optionless blocks must
// give nothing.
TEST(AskUserTest, FindsOnlyCompleteBlocksWithOptions) {
  const std::string spec = R"({"questions":[{"question":"Go on?","header":"H","multiSelect":true,)"
                           R"("options":[{"label":"Yes","description":"d"},{"label":"No"}]}]})";
  auto found = pwParseAskUser("Before\n<<<ASK_USER\n" + spec + "\nASK_USER>>>\n after ");
  ASSERT_TRUE(found);
  // The newlines on either side of the block both survive, hence two in a row, while the space at
  // the very end is trimmed.
  EXPECT_EQ(found->text, "Before\n\n after");
  ASSERT_EQ(found->spec.questions.size(), 1u);
  EXPECT_EQ(found->spec.questions[0].question, "Go on?");
  EXPECT_TRUE(found->spec.questions[0].multiSelect);
  ASSERT_EQ(found->spec.questions[0].options.size(), 2u);
  EXPECT_EQ(found->spec.questions[0].options[1].label, "No");

  // Keys match regardless of case, as the model may write them.
  EXPECT_TRUE(pwParseAskUser(R"(<<<ASK_USER {"Questions":[{"Options":[{"Label":"a"}]}]} ASK_USER>>>)"));

  // These cover missing, empty, reversed and unclosed markers, then blocks whose markers are right
  // but whose content has no options, no questions, a number as question text, or no JSON.
  for (const std::string& text : std::vector<std::string>{
           std::string("no block at all"),
           "<<<ASK_USER>>>",
           "ASK_USER>>> " + spec + " <<<ASK_USER",
           "<<<ASK_USER\n" + spec,
           R"(<<<ASK_USER {"questions":[{"question":"q","options":[]}]} ASK_USER>>>)",
           R"(<<<ASK_USER {"questions":[]} ASK_USER>>>)",
           R"(<<<ASK_USER {"questions":[{"question":5,"options":[{"label":"a"}]}]} ASK_USER>>>)",
           R"(<<<ASK_USER not json ASK_USER>>>)",
       }) {
    EXPECT_FALSE(pwParseAskUser(text)) << text;
  }
}

}  // namespace
}  // namespace kelto
