// Manager link services: the agent API and web UI routes of the manager link.
#include "manager/manager_services.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/build_info.hpp"
#include "core/config.hpp"
#include "core/json_response.hpp"
#include "manager/cloud_link.hpp"

namespace kelto {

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
