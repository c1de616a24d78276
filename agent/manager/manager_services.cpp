// Manager link services (tunnel and mesh are filled in with the manager link).
#include "manager/manager_services.hpp"

#include <atomic>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/build_info.hpp"
#include "core/config.hpp"
#include "core/json_response.hpp"

namespace kelto {
namespace {

std::atomic<std::shared_ptr<MeshManager>>& meshSlot() {
  // Exists before the entry runs, as the "development" manager that startMesh replaces.
  static auto* slot =
      new std::atomic<std::shared_ptr<MeshManager>>(std::make_shared<MeshManager>("development"));
  return *slot;
}

}  // namespace

void cloudHeartbeatLoop(const Context&) {}

std::shared_ptr<MeshManager> meshManager() { return meshSlot().load(); }

void startMesh() { meshSlot().store(std::make_shared<MeshManager>(kBuildVersion)); }

void handleSessionPrefs(http::ResponseWriter& w, http::Request&) {
  respondNotAvailable(w, "session preferences");
}
void handleMeshServers(http::ResponseWriter& w, http::Request&) { respondNotAvailable(w, "mesh servers"); }
void handleMeshPair(http::ResponseWriter& w, http::Request&) { respondNotAvailable(w, "mesh pairing"); }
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
  registerNotAvailable(mux, wrap, "cloud link", {"/ui/api/cloud"});
}

}  // namespace kelto
