// Chat-channel services: the agent routes of this area. The bots are in telegram_bot.cpp and
// parlowick_connector.cpp, the reply flusher in reply_journal.cpp, the action route in
// parlowick_buttons.cpp, the command callback and debug status in parlowick_slash.cpp.
#include "channels/channel_services.hpp"

#include "core/json_response.hpp"
#include "ops/ops_services.hpp"

namespace kelto {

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
  // Relayed by the manager, which proves itself with its token header: no bearer guard.
  mux.handle("/parlowick/command", handlePwSlashCommandCallback);
  mux.handle("/parlowick-action", guard(handleParlowickActionHTTP));
}

}  // namespace kelto
