// The web UI's mail accounts API: Google client, sign-ins, Merrowel connections, grants.
#pragma once

#include <string_view>

#include "base/http_server.hpp"

namespace kelto {

// Served on /ui/api/gmail and /ui/api/email-accounts behind the web UI sign-in.
void uiHandleGmail(http::ResponseWriter& w, http::Request& r);

// Whether the connection's peer (never a forwarding header) is on a loopback address.
[[nodiscard]] bool loopbackPeer(std::string_view remoteAddr);

}  // namespace kelto
