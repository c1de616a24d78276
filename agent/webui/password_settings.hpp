// The settings page's sign-in card: the web UI's credentials, shown in clear and replaced.
#pragma once

#include "base/http_server.hpp"

namespace kelto {

// /ui/api/password: GET answers the user, the password and the page's addresses; any other
// method replaces the credentials (a password of at least 8 bytes) and saves the configuration.
void uiHandlePassword(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
