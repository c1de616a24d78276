// Web sign-in: the zkui cookie, the hashed sign-in session store kept in webui_sessions.json,
// the sign-in limiter, sign-out, the start record and the small services setup shares.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.hpp"  // randomPassword
#include "base/http_server.hpp"

namespace kelto {

class Clock;

// Standalone with the web UI on and a user and password set, in the live configuration.
[[nodiscard]] bool webuiActive();

// The store key of a token: lower-case hex SHA-256 of its 48 characters.
[[nodiscard]] std::string uiSessionKey(std::string_view token);
// The first zkui cookie of the request (present even when empty).
[[nodiscard]] std::optional<std::string> uiSessionCookie(const http::Request& r);
// Stores a new session and returns its token.
[[nodiscard]] std::string uiNewSession();
[[nodiscard]] bool uiSessionOK(const http::Request& r);
void uiLoadSessions();
// After a password change: every sign-in session but the request's own ends, with its
// two-factor grants, under the store's lock and saved there.
void uiDropOtherSessions(const http::Request& r);

// Judges a password typed by a caller who is signed in already (the settings patch asks for the
// current one) under the sign-in's own limits, so that one stolen cookie cannot guess at full
// speed. False, with the sign-in's 429 answered, while the caller's address, the user name or
// every sign-in is blocked; the caller goes on otherwise and refuses a wrong password itself. A
// wrong one counts as a failed sign-in of the configured user and waits the sign-in's pause; a
// right one clears the failures as a sign-in does.
[[nodiscard]] bool uiCountPasswordGuess(http::ResponseWriter& w, http::Request& r, std::string_view typed);

void uiHandleLogin(http::ResponseWriter& w, http::Request& r);
void uiHandleLogout(http::ResponseWriter& w, http::Request& r);
void uiHandleMe(http::ResponseWriter& w, http::Request& r);

// The two-factor actor of a web caller: "web:" and the key of its cookie; "" without one.
[[nodiscard]] std::string mfaWebActor(const http::Request& r);

// The web UI addresses of the listeners that listen; none until the listener set exists.
[[nodiscard]] std::vector<std::string> webuiURLs();

// Tests: the clock of session expiry, the sign-in limiter and its pause (null: the real one),
// and a fresh start with no sessions and no recorded attempts.
void setWebUIAuthClockForTesting(const Clock* clock);
void resetWebUIAuthForTesting();
// How many client addresses the sign-in limiter holds records of.
[[nodiscard]] size_t uiSignInAddressesForTesting();

// The host of "ip:port" or "[v6]:port", brackets dropped; the whole text when it has no port.
[[nodiscard]] std::string clientAddress(std::string_view remote);

}  // namespace kelto
