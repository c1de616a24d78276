// Tool-framework services (filled in with the tool framework).
#include "tools/agent_tools_services.hpp"

#include "core/json_response.hpp"

namespace kelto {

void configureGitCredentialHelper() {}

void handleBrowserHelp(http::ResponseWriter& w, http::Request&) { respondNotAvailable(w, "browser help"); }
void handleBrowserResume(http::ResponseWriter& w, http::Request&) { respondNotAvailable(w, "browser resume"); }
void handleBrowserMode(http::ResponseWriter& w, http::Request&) { respondNotAvailable(w, "browser mode"); }

}  // namespace kelto
