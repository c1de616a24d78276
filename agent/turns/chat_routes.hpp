// Agent routes of the turn loop: starting a turn and compacting a conversation.
#pragma once

#include "base/http_server.hpp"

namespace kelto {

void handleChat(http::ResponseWriter& w, http::Request& r);
void handleCompact(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
