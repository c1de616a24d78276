// The terminal UI's probe in a real terminal: tmux on a private socket, driven by send-keys and
// read by capture-pane and pipe-pane, each wait polled with a deadline.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "support/eventually.hpp"
#include "support/shell_output.hpp"
#include "support/temp_dir.hpp"

namespace kelto::testing {
namespace {

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

// One tmux server of our own, ended with the test.
class Tmux {
 public:
  explicit Tmux(const std::string& command) {
    static std::atomic<int> serial{0};
    socket_ = "kelto-tui-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    writeTestFile(dir_.file("tmux.conf"),
                  "set -g default-terminal tmux-256color\n"
                  "set -as terminal-features ',*:RGB'\n"
                  "set -g set-clipboard on\n"
                  "set -sg escape-time 10\n"
                  "set -g remain-on-exit on\n");
    writeTestFile(pipeFile(), "");
    // The probe starts only after the pipe is in place, so its first bytes are recorded too.
    const ShellRun started = tmux("-f " + quoted(dir_.file("tmux.conf")) + " new-session -d -x 80 -y 12 " +
                                  quoted("read go; exec " + command));
    EXPECT_TRUE(started.ok) << started.output;
    EXPECT_TRUE(tmux("pipe-pane -O -t 0 " + quoted("cat >> " + quoted(pipeFile()))).ok);
    EXPECT_TRUE(tmux("send-keys -t 0 Enter").ok);
  }
  ~Tmux() { (void)tmux("kill-server"); }

  ShellRun tmux(const std::string& args) {
    // The socket lives in the test's own folder, removed with it.
    return runShell("TMUX_TMPDIR=" + quoted(dir_.path()) + " LC_ALL=C.UTF-8 tmux -u -L " + socket_ + " " + args +
                    " 2>&1");
  }
  void keys(const std::string& args) { EXPECT_TRUE(tmux("send-keys -t 0 " + args).ok) << args; }
  void literal(const std::string& text) { keys("-l " + quoted(text)); }
  std::string screen() { return tmux("capture-pane -p -t 0").output; }
  std::string pipe() { return readTestFile(pipeFile()); }
  bool screenHas(const std::string& s) {
    return eventually([&] { return screen().find(s) != std::string::npos; });
  }
  // What the probe printed after leaving the alternate screen.
  std::string printed() {
    std::string out;
    eventually([&] {
      const std::string all = pipe();
      const size_t leave = all.rfind("\x1b[?1049l");
      if (leave == std::string::npos) return false;
      out = all.substr(leave + 8);
      return out.find('\n') != std::string::npos;
    });
    return out;
  }

 private:
  std::string pipeFile() const { return dir_.file("pane.out"); }
  TempDir dir_;
  std::string socket_;
};

const std::string kProbe = KELTO_TUI_PROBE;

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
  const ShellRun pid = t.tmux("display -p -t 0 '#{pane_pid}'");
  ASSERT_TRUE(pid.ok) << pid.output;
  const pid_t probe = std::stoi(pid.output);  // the pane's shell exec'd the probe
  ASSERT_EQ(kill(probe, SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return t.tmux("display -p -t 0 '#{pane_dead}'").output == "1\n"; }));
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
