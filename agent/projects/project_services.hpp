// Project services started by the entry: template warm-up and the background loops.
#pragma once

#include <string_view>

#include "base/context.hpp"
#include "base/http_server.hpp"
#include "core/base_routes.hpp"

namespace kelto {

// Starts a background fetch of the remote session-template library; returns at once.
void warmPlimboTemplates();

// The web UI routes of projects, project processes, saved prompts and snippets, each wrapped by
// `wrap` (the web UI sign-in wrapper). The session-template library's route is webui's.
void registerProjectWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap);
// The handlers of the two project-process routes, from the subsystem above that owns them (app
// installs them before the routes are built); unset, the routes answer 501.
struct ProjectProcessRoutes {
  http::Handler processes{};
  http::Handler events{};
};
void setProjectProcessRoutes(ProjectProcessRoutes routes);

// The guide to project pull processes that the web UI shows, as Markdown.
[[nodiscard]] std::string_view projectProcessGuide();

}  // namespace kelto
