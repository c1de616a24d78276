/*
 * Switches a terminal between its normal state and full-screen raw mode, and sends frames to it as
 * differences from the last one shown. init() saves the attributes and installs signal handlers,
 * enter() and leave() do the switching, and suspend() and resume() reuse them around a child
 * program. What the handlers need lives in globals, so one terminal can be active at a time.
 * restoreNow() is the shared way back for a normal leave and for a fatal signal.
 */
#include "tui/toolkit/terminal.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace kelto {
namespace {

constexpr std::string_view kEnter = "\x1b[?1049h\x1b[?1002h\x1b[?1006h\x1b[?2004h\x1b[?25l\x1b[2J";
constexpr std::string_view kLeave = "\x1b[0m\x1b[?2004l\x1b[?1006l\x1b[?1002l\x1b[?25h\x1b[?1049l";

// What a fatal signal handler needs to give the terminal back; one active terminal at a time.
std::atomic<int> gRestoreFD{-1};
struct termios gSaved {};
struct sigaction gPrevious[3] {};
constexpr int kFatalSignals[3] = {SIGTERM, SIGHUP, SIGINT};
int gResizePipe[2] = {-1, -1};
// Written first on a signal; set only between signals' reach (a short, fixed buffer).
char gRestoreExtra[32] = {};
std::atomic<size_t> gRestoreExtraSize{0};

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // Gives up on other errors; an interrupted or partial write carries on with the bytes left.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void restoreNow() {
  // The exchange lets only one caller restore: a signal that arrives during or after leave() finds
  // -1 and writes nothing.
  const int fd = gRestoreFD.exchange(-1);
  if (fd < 0) return;
  writeAll(fd, std::string_view(gRestoreExtra, gRestoreExtraSize.load()));
  writeAll(fd, kLeave);
  tcsetattr(fd, TCSAFLUSH, &gSaved);
}

void onFatalSignal(int sig) {
  restoreNow();
  for (size_t i = 0; i < 3; ++i)
    if (kFatalSignals[i] == sig) sigaction(sig, &gPrevious[i], nullptr);
  // The signal is blocked while its handler runs, so this one is delivered on return, to the
  // disposition just put back.
  raise(sig);
}

void onResize(int) {
  const int saved = errno;
  // The pipe is non-blocking, so a full one cannot stall the handler, and the bytes already in it
  // are notice enough.
  if (gResizePipe[1] >= 0) (void)!::write(gResizePipe[1], "w", 1);
  errno = saved;
}

Error sysError(std::string_view what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

}  // namespace

tkTerminal::~tkTerminal() { fini(); }

Status tkTerminal::init() {
  if (active_) return {};
  if (fd_ < 0) {
    fd_ = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) return std::unexpected(sysError("open /dev/tty"));
    owned_ = true;
  }
  if (tcgetattr(fd_, &gSaved) != 0) return std::unexpected(sysError("terminal attributes"));
  // The pipe and the SIGWINCH handler are set up once and kept for the life of the process; fini()
  // leaves them in place.
  if (gResizePipe[0] < 0) {
    if (pipe2(gResizePipe, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(sysError("resize pipe"));
    struct sigaction sa {};
    sa.sa_handler = onResize;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sa, nullptr);
  }
  struct sigaction sa {};
  sa.sa_handler = onFatalSignal;
  for (size_t i = 0; i < 3; ++i) sigaction(kFatalSignals[i], &sa, &gPrevious[i]);
  TRY(enter());
  updateSize();
  return {};
}

Status tkTerminal::enter() {
  // Built from the attributes init() saved, also on resume, so modes a child program changed are
  // not carried over.
  struct termios raw = gSaved;
  // IXON off: Ctrl+S and Ctrl+Q are keys here, not flow control.
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  // With ISIG off Ctrl+C arrives as byte 3 and raises no SIGINT; with ICRNL off above, Enter
  // arrives as CR.
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag = (raw.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8;
  // A read returns as soon as one byte is there, with no timer.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(fd_, TCSAFLUSH, &raw) != 0) return std::unexpected(sysError("raw mode"));
  // Set before kEnter goes out, so a signal in the middle of those sequences still undoes them.
  gRestoreFD = fd_;
  active_ = true;
  writeAll(fd_, kEnter);
  // The 0 by 0 grid this leaves in last_ differs in size from the next frame, which is therefore
  // sent whole.
  sync();
  return {};
}

void tkTerminal::leave() {
  if (!active_) return;
  active_ = false;
  restoreNow();
}

void tkTerminal::fini() {
  if (fd_ < 0) return;
  const bool wasActive = active_;
  leave();
  if (wasActive)
    for (size_t i = 0; i < 3; ++i) sigaction(kFatalSignals[i], &gPrevious[i], nullptr);
  if (owned_) {
    ::close(fd_);
    fd_ = -1;
    owned_ = false;
  }
}

Status tkTerminal::suspend() {
  // The fatal handlers stay installed, but with gRestoreFD at -1 they only pass the signal on.
  leave();
  return {};
}

Status tkTerminal::resume() {
  if (active_) return {};
  TRY(enter());
  updateSize();
  return {};
}

void tkTerminal::show(const tkGrid& frame) {
  if (!active_) return;
  writeAll(fd_, tkRender(last_, frame));
  last_ = frame;
}

Status tkTerminal::write(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(Error("no terminal"));
  writeAll(fd_, bytes);
  return {};
}

void tkTerminal::setRestoreBytes(std::string_view bytes) {
  // Size 0 first, then the bytes, then the real size: a signal in between sees no extra bytes
  // instead of half of them. Anything past the 32-byte buffer is cut off.
  gRestoreExtraSize = 0;
  const size_t n = std::min(bytes.size(), sizeof gRestoreExtra);
  std::memcpy(gRestoreExtra, bytes.data(), n);
  gRestoreExtraSize = n;
}

int tkTerminal::resizeFD() const { return gResizePipe[0]; }

bool tkTerminal::updateSize() {
  char drain[64];
  // Empties the pipe, so several quick resizes cost one size query.
  while (gResizePipe[0] >= 0 && ::read(gResizePipe[0], drain, sizeof drain) > 0) {
  }
  struct winsize ws {};
  // On failure or a zero size the old one stays, at first 80 by 24.
  if (ioctl(fd_, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return false;
  const bool changed = ws.ws_col != width_ || ws.ws_row != height_;
  width_ = ws.ws_col;
  height_ = ws.ws_row;
  return changed;
}

}  // namespace kelto
