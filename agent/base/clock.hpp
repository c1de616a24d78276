// Injectable time: retry loops, gates and watchdogs read the clock and sleep through it, so tests
// replace it and run in milliseconds.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "base/context.hpp"

namespace kelto {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
  // Sleeps for d; ends early with the context's error.
  virtual Status sleep(const Context& ctx, std::chrono::nanoseconds d) const = 0;
};

// The real clock.
const Clock& realClock();

// The factor in (0, 1] that black-box tests put in the variable to shorten a loop's waits; 1 when
// it is unset or anything else.
[[nodiscard]] double envTimeScale(const char* variable);

// A clock for tests: sleeping advances it at once (after checking the context) and is recorded.
class FakeClock final : public Clock {
 public:
  FakeClock();
  std::chrono::steady_clock::time_point now() const override;
  std::chrono::system_clock::time_point wallNow() const override;
  Status sleep(const Context& ctx, std::chrono::nanoseconds d) const override;

  void advance(std::chrono::nanoseconds d);
  std::vector<std::chrono::nanoseconds> sleeps() const;

 private:
  mutable std::mutex mu_;
  mutable std::chrono::steady_clock::time_point now_;
  mutable std::chrono::system_clock::time_point wall_;
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace kelto
