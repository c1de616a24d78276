// The process-wide switch that keeps images away from a model for a while after it refused them.
#pragma once

#include <chrono>
#include <string_view>

#include "base/clock.hpp"

namespace kelto {

// Image input is off for the model until now plus d (whole seconds); a blank name stands for the
// configured anthropic_model. Replaces an earlier end time. Nothing is stored on disk.
void disableVisionFor(std::string_view model, std::chrono::seconds d, const Clock& clock = realClock());
// True while the model's end time lies in the future.
[[nodiscard]] bool visionDisabledFor(std::string_view model, const Clock& clock = realClock());
// Forgets every switch-off, so a newly chosen model is offered images again.
void reEnableVision();

}  // namespace kelto
