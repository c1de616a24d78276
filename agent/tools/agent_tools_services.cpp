// Route registration of the tool framework: the agent API's browser routes and the bridge's web
// UI routes.
#include "tools/agent_tools_services.hpp"

#include "tools/browser_bridge.hpp"

namespace kelto {

void registerToolRoutes(http::ServeMux& mux, const RouteGuard& guard) {
  // /browser-help spends the manager token on the caller's words, so it is guarded as well.
  mux.handle("/browser-help", guard(handleBrowserHelp));
  mux.handle("/browser-resume", guard(handleBrowserResume));
  mux.handle("/browser-mode", guard(handleBrowserMode));
}

void registerBrowserBridgeWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap) {
  mux.handle("/ui/api/browser-bridge/poll", wrap(handleBrowserBridgePoll));
  mux.handle("/ui/api/browser-bridge/ack", wrap(handleBrowserBridgeAck));
  mux.handle("/ui/api/browser-bridge/reply", wrap(handleBrowserBridgeReply));
}

}  // namespace kelto
