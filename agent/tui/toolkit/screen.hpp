// The screen the toolkit draws on: a terminal, or anything standing in for one.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "tui/toolkit/grid.hpp"

namespace kelto {

// The terminal device, for sequences outside the cell grid.
class tkWriter {
 public:
  virtual ~tkWriter() = default;
  virtual Status write(std::string_view bytes) = 0;
};

class tkScreen {
 public:
  virtual ~tkScreen() = default;
  virtual Status init() = 0;
  virtual void fini() = 0;
  // Hands the terminal back (to a child program) and takes it again.
  virtual Status suspend() = 0;
  virtual Status resume() = 0;
  // Draws a frame; only what changed since the last one is sent.
  virtual void show(const tkGrid& frame) = 0;
  // The next frame is sent whole.
  virtual void sync() = 0;
  [[nodiscard]] virtual int width() const = 0;
  [[nodiscard]] virtual int height() const = 0;
  // The terminal device, when the screen has one.
  virtual tkWriter* tty() { return nullptr; }
  // Bytes to send before the screen's own restore when the process ends on a signal.
  virtual void setRestoreBytes(std::string_view) {}
};

}  // namespace kelto
