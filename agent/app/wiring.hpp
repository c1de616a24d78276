// Hands core the services of the subsystems above it: the store's write checks and the base
// routes' access gate, busy flag and stop.
#pragma once

namespace kelto {

void installConversationWriteHooks();
void installBaseRouteHooks();

}  // namespace kelto
