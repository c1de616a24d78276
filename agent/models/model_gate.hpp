// The per-model concurrency gate: a model starts unlimited, shrinks its limit when the provider
// answers busy and grows it back after a quiet run of answers that were not busy.
#pragma once

#include <chrono>
#include <string>

#include "base/context.hpp"

namespace kelto {

inline constexpr std::chrono::minutes kModelSlotMaxWait{10};
inline constexpr std::chrono::milliseconds kModelSlotPoll{250};
inline constexpr int kModelGateMaxLimit = 23;

// Takes a slot of the model's gate, waiting while it is full (a waiter of 10 minutes is admitted
// over the limit). False when the context ended while waiting.
[[nodiscard]] bool acquireModelSlot(const Context& ctx, const std::string& model);
// Gives a slot back; busy when the attempt ended in a busy answer of the provider.
void releaseModelSlot(const std::string& model, bool busy);
// Notes a busy answer for a caller that holds no slot.
void markModelBusy(const std::string& model);
// Whether the model's gate noted a busy answer less than `window` ago; never creates a gate.
[[nodiscard]] bool modelRecentlyBusy(const std::string& model, std::chrono::nanoseconds window);

// A model gate's numbers, for diagnostics and tests.
struct ModelGateSnapshot {
  int limit = 0;  // 0: unlimited
  int inflight = 0;
  int okStreak = 0;
};
[[nodiscard]] ModelGateSnapshot modelGateSnapshot(const std::string& model);

}  // namespace kelto
