// Message queue services (the queue itself arrives with the turn machinery).
#include "turns/message_queue.hpp"

#include "core/json_response.hpp"

namespace kelto {

Status clearMessageQueue(const std::string&) { return {}; }
void pauseMessageQueue(const std::string&, const std::string&) {}
Status recoverMessageQueue() { return {}; }
void messageQueueLoop(const Context&) {}

void handleInject(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return jsonError(w, 405, "POST only");
  respondNotAvailable(w, "inject");
}

}  // namespace kelto
