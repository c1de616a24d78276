// Web UI server services (filled in with the web UI server).
#include "webui/webui_server.hpp"

namespace kelto {

void registerWebUI(http::ServeMux&) {}
void archiveConversations(const std::string&, const std::vector<DBValue>&, const std::string&) {}
void archiveRetentionLoop(const Context&) {}

}  // namespace kelto
