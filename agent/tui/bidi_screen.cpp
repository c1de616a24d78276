#include "tui/bidi_screen.hpp"

namespace kelto {

void tuiBidiScreen::applyMode() {
  if (writer_ == nullptr) writer_ = Screen.tty();
  if (writer_ == nullptr || visual_ == explicit_) return;
  if (writer_->write(visual_ ? kTUIExplicitMode : kTUIImplicitMode)) {
    explicit_ = visual_;
    // A signal that ends the process still hands the terminal its own reordering back.
    Screen.setRestoreBytes(explicit_ ? kTUIImplicitMode : "");
    Screen.sync();
  }
}

void tuiBidiScreen::leaveExplicit() {
  if (explicit_ && writer_ != nullptr && writer_->write(kTUIImplicitMode)) {
    explicit_ = false;
    Screen.setRestoreBytes("");
  }
}

Status tuiBidiScreen::init() {
  std::lock_guard lock(mu_);
  if (initialized_) return {};
  TRY(Screen.init());
  initialized_ = true;
  applyMode();
  return {};
}

void tuiBidiScreen::setVisual(bool visual) {
  std::lock_guard lock(mu_);
  visual_ = visual;
  applyMode();
}

Status tuiBidiScreen::suspend() {
  std::lock_guard lock(mu_);
  leaveExplicit();
  if (Status s = Screen.suspend(); !s) {
    applyMode();
    return s;
  }
  return {};
}

Status tuiBidiScreen::resume() {
  std::lock_guard lock(mu_);
  TRY(Screen.resume());
  applyMode();
  return {};
}

void tuiBidiScreen::fini() {
  std::lock_guard lock(mu_);
  if (!initialized_) return;
  leaveExplicit();
  Screen.fini();
  initialized_ = false;
}

}  // namespace kelto
