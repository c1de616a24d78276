// The browser-claim pattern on English and Hebrew replies.
#include "turns/browser_claim.hpp"

#include <gtest/gtest.h>

namespace kelto {
namespace {

TEST(BrowserClaimTest, PastActionsAndStatedPageStatesMatchPlansDoNot) {
  struct Case {
    const char* text;
    bool claims;
  };
  const Case cases[] = {
      {"I clicked the Login button.", true},
      {"I have opened the page for you.", true},
      {"I took a screenshot of it.", true},
      {"The page now shows your cart.", true},
      {"The search is now open.", true},
      {"פתחתי את האתר", true},
      {"הדפדפן מציג את הדף", true},
      {"I will click the button next.", false},
      {"Let me open the page.", false},
      {"אפתח את האתר", false},
      {"כשפתחתיו", false},  // the word inside a longer Hebrew word
      {"Nothing happened in the browser.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(claimsBrowserAction(c.text), c.claims) << c.text;
}

}  // namespace
}  // namespace kelto
