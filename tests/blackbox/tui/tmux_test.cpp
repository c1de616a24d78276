// The terminal UI's probe in a real terminal: tmux on a private socket, driven by send-keys and
// read by capture-pane and pipe-pane, each wait polled with a deadline.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "blackbox/tui/tmux_session.hpp"
#include "support/build_paths.hpp"

namespace kelto::testing {
namespace {

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

using Tmux = TmuxSession;
const auto quoted = shellQuoted;

const std::string kProbe = tuiProbeBinary();

TEST(TUIProbeTmux, LayoutPrintsTheVisualForm) {
  const std::string input = quoted("שלום (עולם)");
  EXPECT_EQ(shellOutput("printf %s " + input + " | " + kProbe + " layout 20"), std::string(9, ' ') + "(םלוע) םולש\n");
  EXPECT_EQ(shellOutput("printf %s " + input + " | " + kProbe + " layout 20 --native"), "שלום (עולם)\n");
}

TEST(TUIProbeTmux, EditorInsertsAtTheCursor) {
  Tmux t(kProbe + " editor");
  ASSERT_TRUE(t.screenHas("Message"));
  t.literal("abc");
  t.keys("Left Left");
  t.literal("X");
  ASSERT_TRUE(t.screenHas("│aXbc "));
  t.keys("C-q");
  EXPECT_EQ(t.printed(), "aXbc\r\n");
}

TEST(TUIProbeTmux, EndOnARightToLeftLineIsItsLogicalStart) {
  Tmux t(kProbe + " editor");
  ASSERT_TRUE(t.screenHas("Message"));
  t.literal("שלום");
  ASSERT_TRUE(t.screenHas("םולש │"));
  t.keys("End");
  t.literal("א");
  // Right-aligned with one column kept free; the new letter drawn rightmost.
  EXPECT_TRUE(t.screenHas("│" + std::string(72, ' ') + "םולשא │")) << t.screen();
  t.keys("C-q");
  EXPECT_EQ(t.printed(), "אשלום\r\n");
}

// Everything the editor probe sent to the terminal from its start to its end.
std::string editorBytes(const std::string& flags) {
  Tmux t(kProbe + " editor" + flags);
  EXPECT_TRUE(t.screenHas("Message"));
  t.keys("C-q");
  t.printed();
  return t.pipe();
}

TEST(TUIProbeTmux, VisualRunTellsTheTerminalNotToReorder) {
  const std::string explicitMode = "\x1b[8l\x1b[1 k", implicitMode = "\x1b[8h\x1b[0 k";
  const std::string visual = editorBytes("");
  EXPECT_EQ(count(visual, explicitMode), 1u);
  EXPECT_EQ(count(visual, implicitMode), 1u);
  EXPECT_LT(visual.find(explicitMode), visual.find(implicitMode));
  const std::string native = editorBytes(" --native");
  EXPECT_EQ(count(native, explicitMode), 0u);
  EXPECT_EQ(count(native, implicitMode), 0u);
}

TEST(TUIProbeTmux, ResizeRedrawsAtTheNewWidth) {
  Tmux t(kProbe + " editor");
  ASSERT_TRUE(t.screenHas("Message"));
  t.literal("abc");
  ASSERT_TRUE(t.screenHas("│abc" + std::string(75, ' ') + "│"));
  ASSERT_TRUE(t.tmux("resize-window -t 0 -x 40 -y 10").ok);
  EXPECT_TRUE(t.screenHas("│abc" + std::string(35, ' ') + "│")) << t.screen();
}

TEST(TUIProbeTmux, TerminationRestoresTheTerminal) {
  Tmux t(kProbe + " editor");
  ASSERT_TRUE(t.screenHas("Message"));
  const pid_t probe = t.commandPid();
  ASSERT_GT(probe, 0);
  ASSERT_EQ(kill(probe, SIGTERM), 0);
  EXPECT_EQ(t.exitStatus(), 128 + SIGTERM);
  const std::string out = t.pipe();
  const size_t lastFrame = out.rfind("Message");
  ASSERT_NE(lastFrame, std::string::npos);
  EXPECT_NE(out.find("\x1b[?1049l", lastFrame), std::string::npos);
  EXPECT_NE(out.find("\x1b[8h\x1b[0 k", lastFrame), std::string::npos);  // its own reordering too
  EXPECT_NE(out.find("\x1b[?2004l\x1b[?1006l\x1b[?1002l", lastFrame), std::string::npos);
}

TEST(TUIProbeTmux, TranscriptSelectionCopiesTheStoredText) {
  TempDir dir;
  writeTestFile(dir.file("doc.txt"), "abc שלום def\nsecond line");
  Tmux t(kProbe + " transcript " + quoted(dir.file("doc.txt")));
  ASSERT_TRUE(t.screenHas("abc םולש def"));
  // An SGR drag from the first column to just past the line's last glyph.
  t.keys("-l " + quoted("\x1b[<0;1;1M\x1b[<32;13;1M\x1b[<0;13;1m"));
  t.keys("F7");
  EXPECT_EQ(t.printed(), "abc שלום def\r\n");
}

}  // namespace
}  // namespace kelto::testing
