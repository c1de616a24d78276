// Test doubles for the model tests: a configuration edit, a clock whose sleeps wait for the test and a scoped
// override of the model clock; the log capture of the test kit comes along.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "core/config.hpp"
#include "models/message.hpp"
#include "models/model_retry.hpp"
#include "support/log_capture.hpp"

namespace kelto::testing {

// A model name no other test (or repetition) uses: gates live as long as the process.
inline std::string uniqueModelName(std::string_view prefix) {
  static std::atomic<int> counter{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return fmt::format("{}-{}.{}#{}", prefix, info->test_suite_name(), info->name(), ++counter);
}

// A user message with one text.
inline Message userText(std::string text) { return Message{0, "user", std::move(text)}; }

// Publishes a copy of the live configuration with `edit` applied.
inline void editConfig(const std::function<void(Config&)>& edit) {
  Config cfg = *config();
  edit(cfg);
  publishConfig(cfg);
}

// Installs a clock as the model clock for the scope.
class ModelClockScope {
 public:
  explicit ModelClockScope(const Clock& clock) { setModelClockForTesting(&clock); }
  ~ModelClockScope() { setModelClockForTesting(nullptr); }
  ModelClockScope(const ModelClockScope&) = delete;
  ModelClockScope& operator=(const ModelClockScope&) = delete;
};

// A clock whose sleeps block until the test advances time past their end (or the context ends),
// so a test decides exactly when a polling waiter looks again.
class SteppedClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  std::chrono::system_clock::time_point wallNow() const override {
    std::lock_guard lk(mu_);
    return wall_;
  }
  Status sleep(const Context& ctx, std::chrono::nanoseconds d) const override {
    std::unique_lock lk(mu_);
    auto wake = now_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    ++sleepCalls_;
    cv_.notify_all();
    bool woke = cv_.wait(lk, ctx.stopToken(), [&] { return now_ >= wake; });
    if (!woke) return fail(ctx.err().value_or(errCanceled()));
    return {};
  }

  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    cv_.notify_all();
  }

  // Waits (in real time, at most 10 s) until sleep has been called n times in all.
  bool waitForSleepCalls(int n) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return sleepCalls_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::chrono::steady_clock::time_point now_ =
      std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
  std::chrono::system_clock::time_point wall_ =
      std::chrono::system_clock::time_point{} + std::chrono::seconds(1'800'000'000);
  mutable int sleepCalls_ = 0;
};

}  // namespace kelto::testing
