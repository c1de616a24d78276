// Stand-ins for web sign-in until it is merged: the activity check is real, sessions never exist.
#include "core/config.hpp"
#include "core/json_response.hpp"
#include "webui/webui_auth.hpp"

namespace kelto {

// Answers the sign-in calls without keeping any session. webuiActive reads the live configuration,
// while uiSessionOK refuses each request, even one that carries a zkui cookie, so a route guarded
// by it stays closed. The sign-in, sign-out and start-record handlers answer that they are not
// available.
bool webuiActive() {
  // The four conditions are read through one cfg, not through repeated config() calls.
  auto cfg = config();
  return cfg->standalone && cfg->webuiEnabled && !cfg->webuiUser.empty() && !cfg->webuiPassword.empty();
}

std::string uiSessionKey(std::string_view) { return {}; }
std::optional<std::string> uiSessionCookie(const http::Request& r) { return r.cookie("zkui"); }
std::string uiNewSession() { return {}; }
bool uiSessionOK(const http::Request&) { return false; }
void uiLoadSessions() {}
void uiKeepOnlySession(std::string_view) {}

void uiHandleLogin(http::ResponseWriter& w, http::Request&) { respondNotAvailable(w, "sign-in"); }
void uiHandleLogout(http::ResponseWriter& w, http::Request&) { respondNotAvailable(w, "sign-out"); }
void uiHandleMe(http::ResponseWriter& w, http::Request&) { respondNotAvailable(w, "sign-in"); }

std::string mfaWebActor(const http::Request&) { return "web:"; }
std::string randomPassword(int) { return {}; }
std::vector<std::string> webuiURLs() { return {}; }

}  // namespace kelto
