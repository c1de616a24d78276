// Manager link services (check-in, tunnel and mesh are filled in with the manager link).
#include "manager/manager_services.hpp"

#include <atomic>
#include <pwd.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/process.hpp"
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

void checkinLoop(const Context&) {
  if (config()->standalone) {
    KLOG("[kelto] standalone mode — skipping manager checkin loop");
    return;
  }
  KLOG("[checkin] the manager check-in is not available in this build yet");
}

void cloudHeartbeatLoop(const Context&) {}
void runTunnelClient(const Context&) {
  KLOG("[tunnel] the manager tunnel client is not available in this build yet");
}

void verifyAgentUsername() {
  const std::string expected = config()->agentUsername;
  if (expected.empty()) return;
  struct passwd pw;
  struct passwd* found = nullptr;
  std::string buf(16384, '\0');
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr) {
    KLOG("[security] WARNING: cannot determine OS user — skipping verification");
    return;
  }
  std::string actual = found->pw_name;
  if (actual != expected) {
    KLOG("[security] expected user {}, running as {} — aborting", quote(expected), quote(actual));
    exitProcess(1);
  }
}

std::shared_ptr<MeshManager> meshManager() { return meshSlot().load(); }

void startMesh() { meshSlot().store(std::make_shared<MeshManager>(kBuildVersion)); }

void handleSync(http::ResponseWriter& w, http::Request&) { respondNotAvailable(w, "manager sync"); }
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
