// The web UI routes of project processes: reading processes and runs with every action on them,
// and the one cheap answer that tells open pages whether anything changed.
#pragma once

#include "base/http_server.hpp"

namespace kelto {

// /ui/api/project-processes (standalone mode only; every answer no-store).
void uiHandleProjectProcesses(http::ResponseWriter& w, http::Request& r);
// /ui/api/project-process-events: GET of the two change counters and whether any process exists.
void uiHandleProjectProcessEvents(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
