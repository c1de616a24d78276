// Terminal input bytes to key, mouse and paste events: UTF-8, CSI and SS3 in xterm and screen
// forms, ESC-prefixed Alt, SGR mouse reports and bracketed paste.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tui/toolkit/events.hpp"

namespace kelto {

struct tkPaste {
  std::string text;  // as the terminal sent it, each invalid byte made U+FFFD
};

using tkEvent = std::variant<tkKey, tkMouse, tkPaste>;

class tkDecoder {
 public:
  using Clock = std::chrono::steady_clock;
  // The longest wait for the rest of a sequence (a lone ESC is Escape after it).
  static constexpr std::chrono::milliseconds kSequenceWait{25};
  // A paste whose end marker never comes is applied after this.
  static constexpr std::chrono::milliseconds kPasteWait{1000};

  // Mouse reports are clamped into this screen.
  void setSize(int width, int height) { width_ = width, height_ = height; }
  // Decodes what arrived at `now`; an unfinished sequence waits for more bytes or `expire`.
  std::vector<tkEvent> feed(std::string_view bytes, Clock::time_point now);
  // Settles whatever waited past its time.
  std::vector<tkEvent> expire(Clock::time_point now);
  // When `expire` has something to settle.
  [[nodiscard]] std::optional<Clock::time_point> deadline() const;

 private:
  // One event from the front of `pending_`; 0 when it needs more bytes (unless `force`).
  size_t decodeOne(std::string_view in, bool force, Clock::time_point now, std::vector<tkEvent>& out);
  void drain(bool force, Clock::time_point now, std::vector<tkEvent>& out);
  void pasteBytes(Clock::time_point now, std::vector<tkEvent>& out);

  std::string pending_;
  std::optional<Clock::time_point> waitingSince_;
  bool inPaste_ = false;
  Clock::time_point pasteSince_{};
  std::string paste_;
  int width_ = 1 << 15, height_ = 1 << 15;
};

}  // namespace kelto
