// The terminal as a screen: raw mode with flow control off, the alternate screen, SGR drag
// reports and bracketed paste; the previous state comes back on every exit path.
#pragma once

#include <string_view>

#include "tui/toolkit/screen.hpp"

namespace kelto {

class tkTerminal : public tkScreen, public tkWriter {
 public:
  // Uses the given terminal descriptor (not owned); -1 opens /dev/tty.
  explicit tkTerminal(int fd = -1) : fd_(fd) {}
  ~tkTerminal() override;
  tkTerminal(const tkTerminal&) = delete;
  tkTerminal& operator=(const tkTerminal&) = delete;

  Status init() override;
  void fini() override;
  Status suspend() override;
  Status resume() override;
  void show(const tkGrid& frame) override;
  void sync() override { last_ = tkGrid(); }
  [[nodiscard]] int width() const override { return width_; }
  [[nodiscard]] int height() const override { return height_; }
  tkWriter* tty() override { return fd_ >= 0 ? this : nullptr; }
  void setRestoreBytes(std::string_view bytes) override;
  Status write(std::string_view bytes) override;

  [[nodiscard]] int fd() const { return fd_; }
  // Readable once per window-size change (a self-pipe filled by SIGWINCH).
  [[nodiscard]] int resizeFD() const;
  // Reads the new size after a resize notice; true when it changed.
  bool updateSize();

 private:
  Status enter();
  void leave();

  int fd_;
  bool owned_ = false;
  bool active_ = false;
  int width_ = 80, height_ = 24;
  tkGrid last_;
};

}  // namespace kelto
