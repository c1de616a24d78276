// Provisional titles made from message text.
#include "voice/title_text.hpp"

#include <gtest/gtest.h>

namespace kelto {
namespace {

// Feeds titleFromText a table of inputs and exact titles, covering empty text, marker stripping,
// line ends, blank collapsing and the cut of long titles. The lengths sit on the limits, so a
// change to a limit in titleFromText needs new rows here.
TEST(TitleFromText, FirstLineWithoutMarkersCutAtAWord) {
  // "Word " with 60 x has its only blank at index 4, too early for a word cut, so 20 characters
  // stay: the five of "Word " and 15 x.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  \n\t ", ""},
      {"Hello there", "Hello there"},
      {"## Fix the login page\nsteps follow", "Fix the login page"},
      {"  > - • **bold start", "bold start"},
      {"first\r\nsecond", "first"},
      {"tabs\tand   runs  of blanks", "tabs and runs of blanks"},
      // 42 characters stay whole; 43 are cut.
      {std::string(42, 'a'), std::string(42, 'a')},
      {"The quick brown fox jumps over the lazy dog again", "The quick brown fox jumps over the lazy…"},
      // The last blank among characters 22 to 43, trailing punctuation dropped.
      {"Please review the deployment plan, now: rollout checklist later",
       "Please review the deployment plan, now…"},
      {"Word " + std::string(60, 'x'), "Word " + std::string(15, 'x') + "…"},
      {std::string(60, 'x'), std::string(20, 'x') + "…"},
      // Characters, not bytes.
      {"שלום עולם זהו משפט ארוך מאוד שצריך לקצר אותו בבקשה", "שלום עולם זהו משפט ארוך מאוד שצריך לקצר…"},
      {"Report — status: done; next steps — tobeplannedsoonish", "Report — status: done; next steps…"},
      {"Report — status: done; next steps -- tobeplannedsoonish", "Report — status: done; next steps…"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(titleFromText(in), want) << in;
}

}  // namespace
}  // namespace kelto
