// Project services: the web UI routes of projects, saved prompts and snippets, and the slot through
// which the project-process routes arrive from the processes subsystem (the template library's
// route lives in webui, as it starts turns). The template warm-up is in plimbo_templates.cpp.
#include "projects/project_services.hpp"

#include <mutex>

#include "core/same_origin.hpp"
#include "projects/chat_snippets.hpp"
#include "projects/project_routes.hpp"
#include "projects/prompts.hpp"

namespace kelto {
namespace {

struct ProcessRouteSlot {
  std::mutex mu;
  ProjectProcessRoutes routes;
};
ProcessRouteSlot& processRouteSlot() {
  static ProcessRouteSlot* slot = new ProcessRouteSlot();
  return *slot;
}

}  // namespace

void setProjectProcessRoutes(ProjectProcessRoutes routes) {
  std::lock_guard lk(processRouteSlot().mu);
  processRouteSlot().routes = std::move(routes);
}

void registerProjectWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap) {
  mux.handle("/ui/api/projects", wrap(withSameOriginRefusal(kSameOriginJSONRequired, uiHandleProjects)));
  mux.handle("/ui/api/project-scopes", wrap(uiHandleProjectScopes));
  mux.handle("/ui/api/prompts", wrap(uiHandlePrompts));
  mux.handle("/ui/api/snippets", wrap(uiHandleSnippets));
  ProjectProcessRoutes processes;
  {
    std::lock_guard lk(processRouteSlot().mu);
    processes = processRouteSlot().routes;
  }
  if (processes.processes && processes.events) {
    mux.handle("/ui/api/project-processes",
               wrap(withSameOriginRefusal(kSameOriginJSONRequired, std::move(processes.processes))));
    mux.handle("/ui/api/project-process-events", wrap(std::move(processes.events)));
  } else {
    registerNotAvailable(mux, wrap, "projects", {"/ui/api/project-processes", "/ui/api/project-process-events"});
  }
}

}  // namespace kelto
