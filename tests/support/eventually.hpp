// Polling with a deadline: tests wait for a condition this way, never with a fixed sleep.
#pragma once

#include <chrono>
#include <thread>

namespace kelto::testing {

// Polls until pred holds; false once the limit has passed.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace kelto::testing
