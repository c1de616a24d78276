// The durable per-session message queue: its loop, control and the /inject route.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "core/base_routes.hpp"

namespace kelto {

// Deletes the queue rows, queue state and input requests of one conversation (all when empty).
[[nodiscard]] Status clearMessageQueue(const std::string& sessionKey);
// Pauses one conversation's queue with a reason (every queue when the key is empty).
void pauseMessageQueue(const std::string& sessionKey, const std::string& reason);
// At start-up: queues whose message was in flight are paused, claimed messages put back.
[[nodiscard]] Status recoverMessageQueue();
// The queue loop: ticks every second until the context ends.
void messageQueueLoop(const Context& ctx);

// The refusal of a message whose conversation's queue is paused (compare with errorIs).
const Error& errQueuePaused();
// Stores the queued message as the conversation's user row and marks it taken; the row id.
[[nodiscard]] Result<std::int64_t> consumeQueuedMessage(const Context& ctx, const std::string& sessionKey,
                                                        const std::string& queueInputID,
                                                        const std::string& imagesJSON);

void handleInject(http::ResponseWriter& w, http::Request& r);

// The web UI routes of the message queue, each wrapped by `wrap` (the web UI sign-in wrapper).
void registerQueueWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap);

}  // namespace kelto
