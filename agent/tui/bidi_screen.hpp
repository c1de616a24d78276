// A screen that tells a terminal with its own bidirectional reordering to leave the text as sent
// while the terminal UI reorders it itself, and gives the terminal its own handling back otherwise.
#pragma once

#include <mutex>
#include <string_view>

#include "tui/toolkit/screen.hpp"

namespace kelto {

// Bidirectional support reset and character path left-to-right: the terminal does not reorder.
inline constexpr std::string_view kTUIExplicitMode = "\x1b[8l\x1b[1 k";
// Bidirectional support set and the default character path: the terminal reorders by itself.
inline constexpr std::string_view kTUIImplicitMode = "\x1b[8h\x1b[0 k";

class tuiBidiScreen : public tkScreen {
 public:
  tuiBidiScreen(tkScreen& screen, bool visual) : Screen(screen), visual_(visual) {}

  tkScreen& Screen;

  Status init() override;
  void fini() override;
  Status suspend() override;
  Status resume() override;
  void setVisual(bool visual);

  void show(const tkGrid& frame) override { Screen.show(frame); }
  void sync() override { Screen.sync(); }
  [[nodiscard]] int width() const override { return Screen.width(); }
  [[nodiscard]] int height() const override { return Screen.height(); }
  tkWriter* tty() override { return Screen.tty(); }

 private:
  void applyMode();  // with mu_ held
  void leaveExplicit();

  std::mutex mu_;
  tkWriter* writer_ = nullptr;
  bool visual_;
  bool explicit_ = false;
  bool initialized_ = false;
};

}  // namespace kelto
