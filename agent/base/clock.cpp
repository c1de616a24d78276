// Real and fake clocks.
#include "base/clock.hpp"

#include <cstdlib>

namespace kelto {
namespace {

// Supplies time from the system clocks or from a hand-driven fake behind the same interface, and
// reads a test's time scale from the environment. The fake keeps steady and wall time under one
// mutex and moves both by the same amount, so intervals measured on either agree.
class RealClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wallNow() const override { return std::chrono::system_clock::now(); }
  Status sleep(const Context& ctx, std::chrono::nanoseconds d) const override { return sleepFor(ctx, d); }
};

}  // namespace

const Clock& realClock() {
  // Never deleted, so the reference stays valid during static destruction.
  static const RealClock* c = new RealClock();
  return *c;
}

FakeClock::FakeClock()
    : now_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1000)),
      wall_(std::chrono::system_clock::time_point{} + std::chrono::seconds(1'800'000'000)) {}

std::chrono::steady_clock::time_point FakeClock::now() const {
  std::lock_guard lk(mu_);
  return now_;
}

std::chrono::system_clock::time_point FakeClock::wallNow() const {
  std::lock_guard lk(mu_);
  return wall_;
}

Status FakeClock::sleep(const Context& ctx, std::chrono::nanoseconds d) const {
  if (auto e = ctx.err()) return fail(*e);
  std::lock_guard lk(mu_);
  // Zero and negative waits are recorded too, but do not move time.
  sleeps_.push_back(d);
  if (d > std::chrono::nanoseconds::zero()) {
    now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  return {};
}

// Unlike sleep, this records nothing and lets a negative d move time back.
void FakeClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

std::vector<std::chrono::nanoseconds> FakeClock::sleeps() const {
  std::lock_guard lk(mu_);
  return sleeps_;
}

double envTimeScale(const char* variable) {
  const char* v = std::getenv(variable);
  if (v == nullptr || *v == '\0') return 1.0;
  char* end = nullptr;
  const double f = std::strtod(v, &end);
  // The whole text must be a number in range: "0.25" gives 0.25, while "0.5x", "0" and "2" give 1.
  return end != v && *end == '\0' && f > 0 && f <= 1 ? f : 1.0;
}

}  // namespace kelto
