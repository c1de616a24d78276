// Input events of the screen toolkit.
#pragma once

#include <chrono>
#include <string>

namespace kelto {

enum class tkKeyCode {
  Rune, Enter, Tab, Backtab, Backspace, Backspace2, Delete, Insert, Escape,
  Left, Right, Up, Down, Home, End, PageUp, PageDown,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
};

struct tkKey {
  tkKeyCode code = tkKeyCode::Rune;
  char32_t rune = 0;  // for Rune; Ctrl+letter arrives as the letter with ctrl set
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  std::chrono::steady_clock::time_point at{};  // arrival time
};

enum class tkButton { None, Left, Middle, Right, WheelUp, WheelDown };
enum class tkMouseAction { Press, Drag, Release, Move };

struct tkMouse {
  int x = 0, y = 0;  // cell column and row, 0-based
  tkButton button = tkButton::None;
  tkMouseAction action = tkMouseAction::Press;
  bool ctrl = false, alt = false, shift = false;
};

}  // namespace kelto
