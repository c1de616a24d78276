// The local agent's web-UI API as the terminal UI meets it, for answers the real agent never gives
// (a cookie without expiry, an 8 MiB body, a silent head): sign-in with the zkui cookie, the four
// snapshot routes and their sign-in check, and a log of each request's Origin, Content-Type and
// Cookie.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_model_server.hpp"

namespace kelto::testing::tuiagent {

struct Options {
  std::string cookie = "c1";
  // Max-Age of the sign-in cookie; none: a cookie for the browser session only.
  std::optional<int> maxAge = 2592000;
  std::string user = "u", password = "p";
};

// 200 {"ok":true} with "Set-Cookie: zkui=<cookie>; Path=/; HttpOnly; SameSite=Lax[; Max-Age=n]".
ScriptedResponse loginAnswer(const std::string& cookie, std::optional<int> maxAge);

// Scripts POST /ui/api/login (the configured user and password, else 401 "wrong username or
// password"), POST /ui/api/logout, and GET sessions, history, message-queue and context with
// empty records; every route but login answers 401 {"error":"login required"} without the
// cookie. Routes scripted afterwards replace these.
void serve(FakeModelServer& fake, const Options& options = {});

// Wraps an answer so that it is given only with the sign-in cookie (401 otherwise).
Responder signedIn(const std::string& cookie, Responder answer);

// One line per request received: "METHOD /path origin=<Origin> type=<Content-Type> cookie=<Cookie>".
std::vector<std::string> requestLog(const FakeModelServer& fake);

}  // namespace kelto::testing::tuiagent
