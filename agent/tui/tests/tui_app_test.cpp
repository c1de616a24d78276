// The main screen's pure parts: token counts, the header's two lines with agent text made safe,
// the composer's height, and the frame and button bar the screen is built of.
#include "tui/tui_app.hpp"

#include <gtest/gtest.h>

#include "tui/palette.hpp"
#include "tui/toolkit/textview.hpp"

namespace kelto {
namespace {

TEST(TUIApp, TokenCounts) {
  // Zero and negative counts show a dash. The unit is chosen before rounding: 1500 rounds up to
  // 2k, and 999999 is still below a million, so it becomes 1000k and not 1.0M.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "—"},     {-5, "—"},         {999, "999"},      {1000, "1k"},
      {1500, "2k"}, {999999, "1000k"}, {1000000, "1.0M"}, {2345678, "2.3M"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(tuiTokens(n), want) << n;
}

TEST(TUIApp, ComposerRowsFollowTheScreenHeight) {
  // The values match a quarter of the height kept within 4 to 7: 19 / 4 gives 4, 23 / 4 gives 5,
  // 10 / 4 is raised to 4 and 60 / 4 is cut to 7. The pairs sit on both sides of each step.
  const std::vector<std::pair<int, int>> cases = {{10, 4}, {19, 4}, {20, 5}, {23, 5},
                                                  {24, 6}, {27, 6}, {28, 7}, {60, 7}};
  for (const auto& [height, rows] : cases) EXPECT_EQ(tuiComposerRows(height), rows) << height;
}

// The header as the text view shows it: its cells, row by row.
std::vector<std::string> shownHeader(const std::string& tagged, tkStyle* model = nullptr) {
  // Going through the tag parser is the point: a tag that reached it unescaped would be missing
  // from the text and would change the cells' style.
  const auto lines = tkParseTagged(tagged, {kTUIText, kTUIPanel, false});
  std::vector<std::string> out;
  for (const auto& line : lines) {
    std::string row;
    for (const tkStyledCluster& c : line) row += c.text;
    out.push_back(row);
  }
  // Cell 0 of the second line is a blank and cell 1 the model's first character, so cell 2 lies
  // inside "[red]" in the test that asks for it. A shorter header leaves `*model` as it was.
  if (model != nullptr && lines.size() > 1 && lines[1].size() > 2) *model = lines[1][2].style;
  return out;
}

TEST(TUIApp, HeaderStatesAndAgentTextShownLiterally) {
  Config cfg{};
  cfg.anthropicModel = "fake-1";
  tuiSnapshot snap;
  // The snapshot is empty, so the model name comes from the configuration and the unknown counts
  // show as dashes.
  EXPECT_EQ(shownHeader(tuiHeader(false, snap, cfg)),
            (std::vector<std::string>{" K E L T O  /  offline",
                                      " fake-1 · thinking default · context — / — · 0 queued"}));
  snap.Queue.Busy = true;
  snap.Queue.Paused = true;
  // Two default items are enough, as the header shows just their number.
  snap.Queue.Items.resize(2);
  // The context's model is preferred to the configured "fake-1".
  snap.Context.Model = "ctx-model";
  snap.Context.Window = 200000;
  snap.Context.UsedEstimate = 1500;
  EXPECT_EQ(shownHeader(tuiHeader(true, snap, cfg)),
            (std::vector<std::string>{" K E L T O  /  working · queue paused",
                                      " ctx-model · thinking default · context 2k / 200k · 2 queued"}));
  // An agent's model and level with style tags, controls, direction marks and a line break.
  snap.Queue = {};
  // The effective model wins over "ctx-model", which is still set. The escape byte and the
  // direction mark vanish, the line break becomes a blank, and "[2J" remains as harmless letters.
  snap.Context.Effective.Model = "[red]m\x1b[2J\u202e\nx";
  snap.Context.Effective.Effort = "[#ff0000]high";
  tkStyle modelStyle;
  EXPECT_EQ(
      shownHeader(tuiHeader(true, snap, cfg), &modelStyle),
      (std::vector<std::string>{" K E L T O  /  ready",
                                " [red]m[2J x · thinking [#ff0000]high · context 2k / 200k · 0 queued"}));
  // The colour named in the agent's text must not be applied to it.
  EXPECT_EQ(modelStyle.fg, kTUIText);
}

TEST(TUIToolkit, FrameTitleKeepsItsBlanksAndButtonBarSharesTheRow) {
  tkGrid grid(30, 4);
  auto inner = std::make_shared<tkButtonBar>();
  int pressed = -1;
  // `i` is captured by value, as the callbacks run after the loop has ended.
  for (int i = 0; i < 3; ++i) inner->addButton("B" + std::to_string(i), [&pressed, i] { pressed = i; });
  tkFrame frame(inner, " Title ");
  frame.setRect({0, 0, 30, 3});
  frame.setFocus(true);
  frame.draw(grid);
  EXPECT_EQ(grid.row(0), "┌ Title ─────────────────────┐");
  // The border takes one column on each side: 30 - 2 = 28.
  EXPECT_EQ(inner->rect().w, 28);
  // Three buttons share 28 cells, 9 each with one left over. A label of two has 3 blanks before
  // and 4 after it, so 4 + 3 = 7 stand between labels and 4 + 1 = 5 follow the last.
  EXPECT_EQ(grid.row(1),
            "│   B0" + std::string(7, ' ') + "B1" + std::string(7, ' ') + "B2" + std::string(5, ' ') + "│");
  EXPECT_EQ(grid.cell(1, 1)->style, (tkStyle{kTUIDark, kTUIAccent, false}));  // the active one
  // The first button is active at the start, so one step right makes Enter press button 1. The
  // frame hands both keys on to its content.
  frame.handleKey({.code = tkKeyCode::Right});
  frame.handleKey({.code = tkKeyCode::Enter});
  EXPECT_EQ(pressed, 1);
  // Column 25 lies in the third share, which starts at column 19. A click presses that button
  // without moving to it by key first.
  frame.handleMouse({.x = 25, .y = 1, .button = tkButton::Left});
  EXPECT_EQ(pressed, 2);
}

}  // namespace
}  // namespace kelto
