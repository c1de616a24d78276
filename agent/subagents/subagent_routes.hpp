// The web UI's subagents panel: a conversation's children, and the stop or close of one.
#pragma once

#include "base/http_server.hpp"

namespace kelto {

// /ui/api/subagents. GET ?session_key=: the children with their results in windows and the
// conversation's own parent; POST {"parent_session","session_key","action"} with action stop or
// close. Registered behind the sign-in wrapper and its same-origin JSON guard.
void uiHandleSubagents(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
