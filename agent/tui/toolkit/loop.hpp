// The toolkit's event loop: the terminal's input, functions posted from other threads, resizes
// and timers, all run on the loop's thread; a frame is drawn after each batch.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tui/toolkit/decoder.hpp"
#include "tui/toolkit/terminal.hpp"

namespace kelto {

class tkLoop {
 public:
  using Clock = tkDecoder::Clock;

  tkLoop(tkTerminal& terminal, tkScreen& screen);
  ~tkLoop();
  tkLoop(const tkLoop&) = delete;
  tkLoop& operator=(const tkLoop&) = delete;

  std::function<void(const tkEvent&)> onEvent;
  std::function<void(tkGrid&)> onDraw;  // fills a fresh frame of the screen's size

  // Runs until stop(); the screen must be set up.
  Status run();
  void stop() { running_ = false; }
  // Runs fn on the loop's thread and returns once it ran and the next frame was drawn; a loop
  // that has ended drops it and returns at once.
  void post(std::function<void()> fn);
  void after(std::chrono::milliseconds delay, std::function<void()> fn);
  void draw();

 private:
  tkTerminal& terminal_;
  tkScreen& screen_;
  tkDecoder decoder_;
  int wake_ = -1;  // eventfd
  std::atomic<bool> running_{false};
  std::thread::id thread_;
  std::mutex mu_;
  struct Posted {
    std::function<void()> fn;
    std::shared_ptr<std::promise<void>> drawn;
  };
  std::deque<Posted> posted_;
  void runPosted(bool drawFrame);
  void ended();  // posts still queued run without a frame; later ones are dropped
  bool ended_ = false;
  std::vector<std::pair<Clock::time_point, std::function<void()>>> timers_;
};

}  // namespace kelto
