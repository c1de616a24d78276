// Chat-channel services (filled in with the chat channels).
#include "channels/channel_services.hpp"

#include "core/json_response.hpp"

namespace kelto {

void startTelegram() {}
void startParlowick() {}
void StartPendingRepliesFlusher() {}

void handleParlowickActionHTTP(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return jsonError(w, 405, "POST only");
  respondNotAvailable(w, "Parlowick actions");
}

void handlePwSlashCommandCallback(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return jsonError(w, 405, "POST only");
  respondNotAvailable(w, "Parlowick commands");
}

void parlowickDebugHandler(http::ResponseWriter& w, http::Request&) {
  respondNotAvailable(w, "Parlowick status");
}

}  // namespace kelto
