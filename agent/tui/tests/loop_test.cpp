// The terminal and its event loop on a pseudo-terminal: raw mode and its restore, keys in, and
// posts that return only once their frame reached the terminal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "tui/toolkit/loop.hpp"

namespace kelto {
namespace {

struct Pty {
  Pty() {
    struct winsize ws {};
    ws.ws_col = 20;
    ws.ws_row = 5;
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    fcntl(master, F_SETFL, O_NONBLOCK);
  }
  ~Pty() {
    if (master >= 0) close(master);
    close(slave);
  }
  std::string drain() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  int master = -1, slave = -1;
};

TEST(TUIToolkit, LoopPostsReturnAfterTheirFrameIsDrawn) {
  Pty pty;
  struct termios before {};
  ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
  tkTerminal term(pty.slave);
  ASSERT_TRUE(term.init());
  EXPECT_EQ(term.width(), 20);
  EXPECT_EQ(term.height(), 5);
  struct termios raw {};
  ASSERT_EQ(tcgetattr(pty.slave, &raw), 0);
  EXPECT_FALSE(raw.c_iflag & IXON);  // Ctrl+S and Ctrl+Q reach the program
  EXPECT_FALSE(raw.c_lflag & (ICANON | ECHO | ISIG));
  EXPECT_NE(pty.drain().find("\x1b[?1049h\x1b[?1002h\x1b[?1006h\x1b[?2004h"), std::string::npos);

  tkLoop loop(term, term);
  std::string shown = "start";
  std::vector<tkKey> keys;
  loop.onDraw = [&](tkGrid& g) { g.print(0, 0, shown, {}, g.width()); };
  loop.onEvent = [&](const tkEvent& e) {
    if (const auto* k = std::get_if<tkKey>(&e)) keys.push_back(*k);
    if (!keys.empty() && keys.back().ctrl && keys.back().rune == 'q') loop.stop();
  };
  Status ran;
  std::thread runner([&] { ran = loop.run(); });
  loop.post([&] { shown = "posted"; });
  EXPECT_NE(pty.drain().find("posted"), std::string::npos);  // no waiting: it is there already
  ASSERT_EQ(write(pty.master, "\x13\x11", 2), 2);
  runner.join();
  EXPECT_TRUE(ran);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].rune, U's');
  EXPECT_TRUE(keys[0].ctrl);

  term.fini();
  struct termios after {};
  ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_NE(pty.drain().find("\x1b[?1049l"), std::string::npos);
}

TEST(TUIToolkit, SuspendHandsTheTerminalBackAndResumeTakesItAgain) {
  Pty pty;
  struct termios before {}, now {};
  ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
  tkTerminal term(pty.slave);
  ASSERT_TRUE(term.init());
  pty.drain();
  ASSERT_TRUE(term.suspend());  // a child program runs now
  ASSERT_EQ(tcgetattr(pty.slave, &now), 0);
  EXPECT_EQ(now.c_lflag, before.c_lflag);
  EXPECT_NE(pty.drain().find("\x1b[?1049l"), std::string::npos);
  term.show(tkGrid(20, 5));  // nothing is drawn over the child
  EXPECT_EQ(pty.drain(), "");
  ASSERT_TRUE(term.resume());
  ASSERT_EQ(tcgetattr(pty.slave, &now), 0);
  EXPECT_FALSE(now.c_lflag & ICANON);
  tkGrid frame(20, 5);
  frame.print(0, 0, "back", {}, 20);
  term.show(frame);
  const std::string out = pty.drain();
  EXPECT_NE(out.find("\x1b[?1049h"), std::string::npos);
  EXPECT_NE(out.find("back"), std::string::npos);
  term.fini();
}

TEST(TUIToolkit, LoopEndsWhenTheTerminalGoesAway) {
  Pty pty;
  tkTerminal term(pty.slave);
  ASSERT_TRUE(term.init());
  tkLoop loop(term, term);
  Status ran;
  std::thread runner([&] { ran = loop.run(); });
  loop.post([] {});  // running
  close(pty.master);  // the terminal emulator is gone: reads fail from now on
  pty.master = -1;
  runner.join();
  EXPECT_FALSE(ran);
  bool called = false;
  loop.post([&] { called = true; });  // returns at once once the loop has ended
  EXPECT_FALSE(called);
  term.fini();
}

}  // namespace
}  // namespace kelto
