// Operations services: network access, the service command, updates and two-factor follow.
#include "ops/ops_services.hpp"

#include <cstdio>

#include "base/process.hpp"
#include "core/config.hpp"
#include "core/json_response.hpp"
#include "ops/binary_update.hpp"
#include "ops/firewall_client.hpp"
#include "ops/listeners.hpp"
#include "ops/network_access.hpp"
#include "ops/self_update.hpp"
#include "ops/service_command.hpp"
#include "ops/web_tls.hpp"

namespace kelto {

bool standaloneBlockedPath(std::string_view path) {
  return path == "/sync" || path == "/inject" || path == "/restore-history";
}

void runServiceSubcommand(const std::vector<std::string>& args) {
  const int status = serviceCommand(args, stdout, stderr);
  std::fflush(nullptr);
  if (status != 0) exitProcess(status);
}
void runSelfUpdate(const std::vector<std::string>& args) {
  const int status = selfUpdateCommand(args, stdout, stderr);
  std::fflush(nullptr);
  exitProcess(status);
}

void registerOpsRoutes(http::ServeMux& mux, const RouteGuard& guard) {
  mux.handle("/network-access", guard(handleNetworkAccess));
  mux.handle("/remote-access", guard(handleRemoteAccess));
  mux.handle("/update", guard(handleUpdate));
  mux.handle("/restart", guard(handleRestart));
  lockRegisterHTTP(mux, guard);
}

void registerOpsWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap) {
  mux.handle("/ui/api/listeners", wrap(uiHandleListeners));
  mux.handle("/ui/api/network-access", wrap(uiHandleNetworkAccess));
  mux.handle("/ui/api/firewall", wrap(uiHandleFirewall));
  mux.handle("/ui/api/tls", wrap(uiHandleTLS));
}

}  // namespace kelto
