// Project services: the web UI routes of projects and saved prompts (the rest of the subsystem
// fills in with project processes and snippets; the template library's route lives in webui, as
// it starts turns). The template warm-up is in plimbo_templates.cpp.
#include "projects/project_services.hpp"

#include "core/same_origin.hpp"
#include "projects/chat_snippets.hpp"
#include "projects/project_routes.hpp"
#include "projects/prompts.hpp"

namespace kelto {

void projectProcessLoop(const Context&) {}

std::string_view projectProcessGuide() {
  return "# Project processes\n\n"
         "A project process lets a peer service hand work to this agent: the peer publishes jobs, "
         "the agent polls for them, runs each in a conversation of the project and reports back.\n\n"
         "The full guide (setting a process up, time limits, tokens, the job format, callbacks and "
         "the security protocol) comes with project processes, which this build does not have yet.\n";
}

void registerProjectWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap) {
  mux.handle("/ui/api/projects", wrap(withSameOriginRefusal(kSameOriginJSONRequired, uiHandleProjects)));
  mux.handle("/ui/api/project-scopes", wrap(uiHandleProjectScopes));
  mux.handle("/ui/api/prompts", wrap(uiHandlePrompts));
  mux.handle("/ui/api/snippets", wrap(uiHandleSnippets));
  registerNotAvailable(mux, wrap, "projects",
                       {"/ui/api/project-processes", "/ui/api/project-process-events"});
}

}  // namespace kelto
