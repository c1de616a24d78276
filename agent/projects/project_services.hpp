// Project services started by the entry: template warm-up and the background loops.
#pragma once

#include "base/context.hpp"

namespace kelto {

// Starts a background fetch of the remote session-template library; returns at once.
void warmPlimboTemplates();
// Recovers project processes, then schedules them every second until the context ends.
void projectProcessLoop(const Context& ctx);
// Runs project retention now and every 60 seconds until the context ends.
void projectRetentionLoop(const Context& ctx);

}  // namespace kelto
