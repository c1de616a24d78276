// The web UI's Vault route: metadata listing, save and delete.
#pragma once

#include "base/http_server.hpp"

namespace kelto {

// /ui/api/vault: GET lists the items and the project choices; a same-origin JSON POST saves or
// deletes one and answers with the listing. No reply ever holds a stored value.
void uiHandleVault(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
