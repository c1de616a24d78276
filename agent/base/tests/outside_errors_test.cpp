// Bounded texts from outside services, and a recurring failure logged as a count.
#include "base/outside_errors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelto {
namespace {

TEST(BodyExcerptTest, KeepsShortBodiesAndCutsLongOnesAtACharacter) {
  EXPECT_EQ(bodyExcerpt(""), "");
  const std::string fits(kOutsideBodyExcerptBytes, 'x');
  EXPECT_EQ(bodyExcerpt(fits), fits);

  const std::string page(20u << 20, 'p');
  const std::string cut = bodyExcerpt(page);
  EXPECT_EQ(cut, std::string(kOutsideBodyExcerptBytes, 'p') + "… (20971520 bytes)");

  // "é" is two bytes: one that would straddle the limit is left out whole.
  std::string accented(kOutsideBodyExcerptBytes - 1, 'a');
  accented += "éé";
  EXPECT_EQ(bodyExcerpt(accented), std::string(kOutsideBodyExcerptBytes - 1, 'a') + "… (515 bytes)");
}

TEST(RepeatedFailureLogTest, LogsARunOnceThenOnlyCountsAtPowersOfTwo) {
  RepeatedFailureLog log;
  std::vector<std::string> lines;
  const auto feed = [&](std::string_view text) {
    if (auto line = log.next(text)) lines.push_back(*line);
  };
  for (int i = 0; i < 17; ++i) feed("manager 500: down");
  EXPECT_THAT(lines, ::testing::ElementsAre(
                         "manager 500: down", "the same error again (2 in a row)",
                         "the same error again (3 in a row)", "the same error again (5 in a row)",
                         "the same error again (9 in a row)", "the same error again (17 in a row)"));

  // Another text is logged whole and starts a new run; the first one is new again after it.
  lines.clear();
  feed("manager 502: bad gateway");
  feed("manager 502: bad gateway");
  feed("manager 500: down");
  EXPECT_THAT(lines, ::testing::ElementsAre("manager 502: bad gateway", "the same error again (2 in a row)",
                                            "manager 500: down"));
}

}  // namespace
}  // namespace kelto
