// Agent route table: each subsystem registers its own routes, guarded by requireAuth.
#include "app/agent_mux.hpp"

#include "channels/channel_services.hpp"
#include "core/base_routes.hpp"
#include "manager/manager_services.hpp"
#include "mcp/mcp_services.hpp"
#include "ops/ops_services.hpp"
#include "tools/agent_tools_services.hpp"
#include "turns/chat_routes.hpp"
#include "webui/agent_routes.hpp"
#include "webui/webui_auth.hpp"
#include "webui/webui_server.hpp"

namespace kelto {

Result<std::shared_ptr<http::ServeMux>> buildAgentMux() {
  auto mux = std::make_shared<http::ServeMux>();
  const RouteGuard guard = [](http::Handler h) { return requireAuth(std::move(h)); };

  registerBaseRoutes(*mux, guard);
  registerChannelRoutes(*mux, guard);
  registerWebUIAgentRoutes(*mux, guard);
  registerTurnRoutes(*mux, guard);
  registerManagerRoutes(*mux, guard);
  registerOpsRoutes(*mux, guard);
  registerMCPRoutes(*mux, guard);
  registerToolRoutes(*mux, guard);

  if (webuiActive()) {
    registerWebUI(*mux);
  } else {
    registerWebUIOffPage(*mux);
  }
  TRY(mux->status());
  return mux;
}

}  // namespace kelto
