// Message queue services (the queue itself arrives with the turn machinery).
#include "turns/message_queue.hpp"

#include "core/json_response.hpp"

namespace kelto {

Status clearMessageQueue(const std::string&) { return {}; }
void pauseMessageQueue(const std::string&, const std::string&) {}
Status recoverMessageQueue() { return {}; }
void messageQueueLoop(const Context&) {}

const Error& errQueuePaused() {
  static const Error* e = new Error("Queue paused; resume it to send waiting messages");
  return *e;
}

Result<std::int64_t> consumeQueuedMessage(const Context&, const std::string&, const std::string&,
                                          const std::string&) {
  return fail("the message queue is not available in this build yet");
}


}  // namespace kelto
