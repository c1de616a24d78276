// Manager link services: the routes of the mesh settings and pairing, the session preferences and
// the history restore, none built yet.
#include "manager/manager_services.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/build_info.hpp"
#include "core/config.hpp"
#include "core/json_response.hpp"
#include "manager/cloud_link.hpp"

namespace kelto {

void handleSessionPrefs(http::ResponseWriter& w, http::Request&) {
  respondNotAvailable(w, "session preferences");
}
void handleRestoreHistory(http::ResponseWriter& w, http::Request&) {
  respondNotAvailable(w, "history restore");
}

void registerManagerRoutes(http::ServeMux& mux, const RouteGuard& guard) {
  mux.handle("/session-prefs", guard(handleSessionPrefs));
  mux.handle("/mesh/servers", guard(handleMeshServers));
  mux.handle("/mesh/pair", guard(handleMeshPair));
  mux.handle("/sync", guard(handleSync));
  mux.handle("/restore-history", guard(handleRestoreHistory));
}

void registerManagerWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap) {
  mux.handle("/ui/api/mesh/servers", wrap(handleMeshServers));
  mux.handle("/ui/api/mesh/pair", wrap(handleMeshPair));
  mux.handle("/ui/api/cloud", wrap(uiHandleCloud));
}

}  // namespace kelto
