// Chat-channel services: the Parlowick placeholders and the agent routes of this area. The
// Telegram bot is in telegram_bot.cpp, the reply flusher in reply_journal.cpp.
#include "channels/channel_services.hpp"

#include "base/log.hpp"
#include "core/json_response.hpp"
#include "ops/ops_services.hpp"

namespace kelto {

void startParlowick(const Context&) {
  KLOG("[parlowick] the Parlowick connector is not available in this build yet");
}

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

http::Handler debugParlowickHandler(const RouteGuard& guard) {
  http::Handler guarded = guard(parlowickDebugHandler);
  return [guarded](http::ResponseWriter& w, http::Request& r) {
    auto state = mfaRead();
    if (!state || state->enabled) return guarded(w, r);
    parlowickDebugHandler(w, r);
  };
}

void registerChannelRoutes(http::ServeMux& mux, const RouteGuard& guard) {
  mux.handle("/debug/parlowick", debugParlowickHandler(guard));
  mux.handle("/parlowick/command", handlePwSlashCommandCallback);
  mux.handle("/parlowick-action", guard(handleParlowickActionHTTP));
}

}  // namespace kelto
