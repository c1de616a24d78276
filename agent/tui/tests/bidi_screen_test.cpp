// The bidirectional screen mode: which sequences reach the terminal, when, and how often.
#include <gtest/gtest.h>

#include "tui/bidi_screen.hpp"

namespace kelto {
namespace {

// A screen whose terminal device records everything written to it, calls included.
class RecordingScreen : public tkScreen, public tkWriter {
 public:
  explicit RecordingScreen(bool hasTTY = true) : hasTTY_(hasTTY) {}
  Status init() override { return log("init"); }
  void fini() override { (void)log("fini"); }
  Status suspend() override {
    // A failing suspend returns before logging, so it leaves no word in calls.
    if (failSuspend) return std::unexpected(Error("suspend failed"));
    return log("suspend");
  }
  Status resume() override { return log("resume"); }
  void show(const tkGrid&) override {}
  void sync() override { (void)log("sync"); }
  int width() const override { return 80; }
  int height() const override { return 24; }
  // The screen is its own terminal device, so mode sequences and screen calls land in one log and
  // their relative order can be checked.
  tkWriter* tty() override { return hasTTY_ ? this : nullptr; }
  Status write(std::string_view bytes) override {
    if (bytes == kTUIExplicitMode) return log("explicit");
    if (bytes == kTUIImplicitMode) return log("implicit");
    // Anything but the two mode sequences shows up as "other" and breaks the exact comparisons
    // below.
    return log("other");
  }
  std::string calls;
  bool failSuspend = false;

 private:
  Status log(std::string_view what) {
    calls += calls.empty() ? "" : " ";
    calls += what;
    return {};
  }
  bool hasTTY_;
};

TEST(TUIBidiScreen, SequencesAreTheNineByteForms) {
  // The length is spelled out to pin the size: four bytes for the first sequence and five for the
  // second, its space included.
  EXPECT_EQ(kTUIExplicitMode, std::string_view("\x1b[8l\x1b[1 k", 9));
  EXPECT_EQ(kTUIImplicitMode, std::string_view("\x1b[8h\x1b[0 k", 9));
}

TEST(TUIBidiScreen, VisualRunSwitchesOnceAndTogglesRedraw) {
  RecordingScreen term;
  tuiBidiScreen screen(term, true);
  ASSERT_TRUE(screen.init());
  ASSERT_TRUE(screen.init());  // set up once
  EXPECT_EQ(term.calls, "init explicit sync");
  screen.setVisual(true);  // already explicit
  // Each real change adds one sequence and one sync, since cells already drawn have to be sent
  // again in the new mode.
  screen.setVisual(false);
  screen.setVisual(true);
  EXPECT_EQ(term.calls, "init explicit sync implicit sync explicit sync");
  term.calls.clear();
  screen.fini();
  // The second call adds nothing. The implicit mode is written before fini, while the terminal is
  // still in use.
  screen.fini();
  EXPECT_EQ(term.calls, "implicit fini");
}

TEST(TUIBidiScreen, SuspendLeavesTheTerminalImplicit) {
  RecordingScreen term;
  tuiBidiScreen screen(term, true);
  ASSERT_TRUE(screen.init());
  term.calls.clear();
  // The mode is put back before the terminal is handed over, and set again only after resume has
  // taken it back.
  ASSERT_TRUE(screen.suspend());
  ASSERT_TRUE(screen.resume());
  EXPECT_EQ(term.calls, "implicit suspend resume explicit sync");
  // A failed suspend puts the wanted mode back.
  term.calls.clear();
  term.failSuspend = true;
  EXPECT_FALSE(screen.suspend());
  EXPECT_EQ(term.calls, "implicit explicit sync");
}

TEST(TUIBidiScreen, NativeRunsAndScreensWithoutATerminalSendNothing) {
  RecordingScreen native;
  tuiBidiScreen a(native, false);
  ASSERT_TRUE(a.init());
  ASSERT_TRUE(a.suspend());
  ASSERT_TRUE(a.resume());
  a.fini();
  EXPECT_EQ(native.calls, "init suspend resume fini");

  // Without a device there is nothing to switch, so setVisual causes no sync either.
  RecordingScreen headless(false);
  tuiBidiScreen b(headless, true);
  ASSERT_TRUE(b.init());
  b.setVisual(false);
  b.setVisual(true);
  b.fini();
  EXPECT_EQ(headless.calls, "init fini");
}

}  // namespace
}  // namespace kelto
