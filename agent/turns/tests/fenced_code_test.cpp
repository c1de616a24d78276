// Fenced code split out of a text.
#include "turns/fenced_code.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelto {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(StripFencedCodeTest, BlocksBecomeNumberedPlaceholders) {
  auto two = stripFencedCode("intro\n```go\nx := 1\n```\nmiddle\n  ```\ny\n```  \nend\n\n");
  EXPECT_EQ(two.prose, "intro\n[code 1]\nmiddle\n[code 2]\nend");
  EXPECT_THAT(two.code, ElementsAre("```go\nx := 1\n```", "  ```\ny\n```  "));

  auto open = stripFencedCode("text\n```\nrest of it\n\n");
  EXPECT_EQ(open.prose, "text\n[code 1]");
  EXPECT_THAT(open.code, ElementsAre("```\nrest of it"));

  // Two backticks are no fence; plain text passes unchanged.
  auto none = stripFencedCode("a ``b`` c\n``\nd");
  EXPECT_EQ(none.prose, "a ``b`` c\n``\nd");
  EXPECT_THAT(none.code, IsEmpty());
  EXPECT_EQ(stripFencedCode("").prose, "");
}

}  // namespace
}  // namespace kelto
