// The session-template library route, /ui/api/session-templates: the listing (local templates,
// then the remote library's), thinking levels and exports by GET; saving, deleting, importing,
// previewing, replacing and launching by same-origin JSON POST. It lives here rather than in
// projects because a launch starts the conversation's first turn and reads the agent lock.
#pragma once

#include <string_view>

#include "base/http_server.hpp"

namespace kelto {

// The refusal of a POST that is not same-origin JSON.
inline constexpr std::string_view kTemplatesSameOrigin = "Same-origin JSON request required";

void uiHandleSessionTemplates(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
