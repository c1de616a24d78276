// Web UI routes of the coding-CLI engines (filled in with the coding-CLI page).
#include "cli_engines/cli_routes.hpp"

namespace kelto {

void registerCLIWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap) {
  registerNotAvailable(mux, wrap, "coding CLIs", {"/ui/api/local-cli"});
}

}  // namespace kelto
