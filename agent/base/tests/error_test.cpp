// Error chains: wrapping texts, typed details and sentinel identity through wrapping.
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace kelto {
namespace {

// Checks how errors gather context, keep their details and travel up through the TRY macros. Small
// functions form a chain for this: parsePositive fails for values below one, and its callers pass
// that error on, bare or with a context in front, so that the tests can read the final text at the
// top. A typed detail or a sentinel placed at the bottom has to be found again from the outermost
// error.
struct HTTPStatusDetail {
  int status;
};

Result<int> parsePositive(int v) {
  if (v <= 0) return failf("not positive: {}", v);
  return v;
}

Result<int> doubled(int v) {
  int x = TRY(parsePositive(v));
  return x * 2;
}

Result<int> doubledWithContext(int v) {
  int x = TRY_CTX(parsePositive(v), "double");
  return x * 2;
}

Status statusOf(int v) {
  // The parsed value is dropped; only success or failure goes on to the caller.
  TRY(parsePositive(v));
  return {};
}

TEST(ErrorTest, WrapBuildsContextChain) {
  Error base("connection refused");
  Error wrapped = Error::wrap("open database", Error::wrap("dial", base));
  EXPECT_EQ(wrapped.text(), "open database: dial: connection refused");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->text(), "dial: connection refused");
  EXPECT_EQ(fmt::format("{}", wrapped), wrapped.text());
}

TEST(ErrorTest, DetailsAndSentinelsSurviveWrapping) {
  static const Error kNoRows("no rows in result set");
  Error e = Error("upstream said no").withDetail(HTTPStatusDetail{503});
  // The whole text comes from the caller here, with no prefix added, while passing e keeps its
  // detail within reach.
  Error outer = Error::wrapping("session creation time: " + e.text(), e);
  ASSERT_NE(errorAs<HTTPStatusDetail>(outer), nullptr);
  EXPECT_EQ(errorAs<HTTPStatusDetail>(outer)->status, 503);
  EXPECT_EQ(errorAs<int>(outer), nullptr);
  EXPECT_EQ(outer.text(), "session creation time: upstream said no");

  Error copy = kNoRows;  // copies keep identity
  Error chain = Error::wrap("load", copy.withDetail(HTTPStatusDetail{404}));
  EXPECT_TRUE(errorIs(chain, kNoRows));
  EXPECT_FALSE(errorIs(chain, Error("no rows in result set")));  // same text, other error
}

TEST(ErrorTest, TryPropagatesAndYieldsValues) {
  EXPECT_EQ(doubled(4).value(), 8);
  ASSERT_FALSE(doubled(-1).has_value());
  EXPECT_EQ(doubled(-1).error().text(), "not positive: -1");
  EXPECT_EQ(doubledWithContext(0).error().text(), "double: not positive: 0");
  EXPECT_TRUE(statusOf(1).has_value());
  EXPECT_FALSE(statusOf(0).has_value());
}

TEST(ErrorDeathTest, CheckIsFatalInEveryBuildAndNamesTheLine) {
  KELTO_CHECK(1 + 1 == 2);
  // The expected text is a regular expression, so the plus sign is escaped.
  EXPECT_DEATH(KELTO_CHECK(1 + 1 == 3), "error_test.cpp:[0-9]+: check failed: 1 \\+ 1 == 3");
}

}  // namespace
}  // namespace kelto
