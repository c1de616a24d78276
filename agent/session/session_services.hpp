// Session services the model clients use: the session key and reasoning level a request context
// carries, and the process-wide switch that keeps images away from a model for a while.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"

namespace kelto {

// The session (conversation) key a context carries; "" when none.
[[nodiscard]] Context withSessionKey(const Context& ctx, std::string key);
[[nodiscard]] std::string sessionKeyFromCtx(const Context& ctx);

// The reasoning level of a turn, set when the turn starts from the session's preference.
[[nodiscard]] Context withEffortLevel(const Context& ctx, std::string level);
// The context's level when it carries a non-empty one, else the configured `effort`, as stored
// (low, high, extra_high, default, "").
[[nodiscard]] std::string effectiveEffortCtx(const Context& ctx);

// Image input is off for the model until now plus d (whole seconds); a blank name stands for the
// configured anthropic_model. Replaces an earlier end time. Nothing is stored on disk.
void disableVisionFor(std::string_view model, std::chrono::seconds d, const Clock& clock = realClock());
// True while the model's end time lies in the future.
[[nodiscard]] bool visionDisabledFor(std::string_view model, const Clock& clock = realClock());

}  // namespace kelto
