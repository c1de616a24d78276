// Tool-framework services (filled in with the tool framework).
#include "tools/agent_tools_services.hpp"

#include "core/json_response.hpp"

namespace kelto {

void handleBrowserHelp(http::ResponseWriter& w, http::Request&) { respondNotAvailable(w, "browser help"); }
void handleBrowserResume(http::ResponseWriter& w, http::Request&) {
  respondNotAvailable(w, "browser resume");
}
void handleBrowserMode(http::ResponseWriter& w, http::Request&) { respondNotAvailable(w, "browser mode"); }

void registerToolRoutes(http::ServeMux& mux, const RouteGuard& guard) {
  mux.handle("/browser-help", handleBrowserHelp);
  mux.handle("/browser-resume", guard(handleBrowserResume));
  mux.handle("/browser-mode", guard(handleBrowserMode));
}

void registerBrowserBridgeWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap) {
  registerNotAvailable(
      mux, wrap, "browser bridge",
      {"/ui/api/browser-bridge/poll", "/ui/api/browser-bridge/ack", "/ui/api/browser-bridge/reply"});
}

}  // namespace kelto
