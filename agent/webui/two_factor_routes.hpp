// The two-factor endpoint shared by the web UI (/ui/api/2fa) and the agent API (/2fa): state,
// enrolment, verification and management.
#pragma once

#include "base/http_server.hpp"

namespace kelto {

// web: the signed-in page, which may also enrol and manage; otherwise an API caller, which may
// only read the state and verify.
void mfaHandle(http::ResponseWriter& w, http::Request& r, bool web);
void uiHandleMFA(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
